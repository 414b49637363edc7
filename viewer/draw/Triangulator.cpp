// The one translation unit that includes CGAL: its headers take long to compile.
#include "viewer/draw/Triangulator.h"

#include "kesh-core/Logging/Logger.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_conformer_2.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>

#include <cmath>
#include <exception>
#include <vector>

namespace kesh {

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
// Per face: how many constrained edges separate it from the outside; odd is inside.
struct FaceNesting {
    // -1 means not reached yet; MarkNesting relies on it to visit each face once.
    int level = -1;
};
using VertexBase = CGAL::Triangulation_vertex_base_2<Kernel>;
using FaceBase = CGAL::Triangulation_face_base_with_info_2<FaceNesting, Kernel,
                                                           CGAL::Constrained_triangulation_face_base_2<Kernel>>;
using DataStructure = CGAL::Triangulation_data_structure_2<VertexBase, FaceBase>;
using Triangulation = CGAL::Constrained_Delaunay_triangulation_2<Kernel, DataStructure, CGAL::Exact_predicates_tag>;

// Compared with a squared distance, so corners closer than about 0.032 units count as the same.
constexpr float kSameCornerSquared = 0.001f;
constexpr float kParallel = 1e-5f;
constexpr float kEdgeEnd = 1e-5f;

// Compares all pairs, not just neighbours, so a polygon that repeats its first corner at the end
// is rejected as well.
bool HasRepeatedCorners(ArrayProxy<Vector2f const> polygon) {
    for (size_t i = 0; i < polygon.size(); ++i) {
        for (size_t j = i + 1; j < polygon.size(); ++j) {
            float const dx = polygon[i].x - polygon[j].x;
            float const dy = polygon[i].y - polygon[j].y;
            if (dx * dx + dy * dy < kSameCornerSquared)
                return true;
        }
    }
    return false;
}

// Whether two edges cross away from their ends; touching at or near an end doesn't count.
bool EdgesCross(Vector2f p1, Vector2f p2, Vector2f p3, Vector2f p4) {
    // The cross product of the two edge directions. Near zero they are parallel, which counts as
    // not crossing and keeps the divisions below away from zero.
    float const u = (p4.y - p3.y) * (p2.x - p1.x) - (p2.y - p1.y) * (p4.x - p3.x);
    if (std::fabs(u) < kParallel)
        return false;
    // The crossing point as a fraction along each edge. For (0,0)-(2,2) and (0,2)-(2,0), u is -8
    // and both fractions are 0.5, so the edges cross.
    float const a = ((p4.x - p3.x) * (p1.y - p3.y) - (p1.x - p3.x) * (p4.y - p3.y)) / u;
    float const b = ((p2.x - p1.x) * (p1.y - p3.y) - (p2.y - p1.y) * (p1.x - p3.x)) / u;
    return a > kEdgeEnd && a < 1.0f - kEdgeEnd && b > kEdgeEnd && b < 1.0f - kEdgeEnd;
}

// The modulo adds the closing edge. Neighbouring edges meet at a shared corner, at fraction 1 of
// one and 0 of the other, which the end margin excludes.
bool HasCrossingEdges(ArrayProxy<Vector2f const> polygon) {
    size_t const n = polygon.size();
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (EdgesCross(polygon[i], polygon[(i + 1) % n], polygon[j], polygon[(j + 1) % n]))
                return true;
        }
    }
    return false;
}

// Twice the signed area of the triangle o, a, b; the sign tells which way the path turns at a.
float Cross(Vector2f o, Vector2f a, Vector2f b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Whether d lies strictly inside the circle through a, b and c (counter-clockwise or not).
bool InCircle(Vector2f a, Vector2f b, Vector2f c, Vector2f d) {
    // Coordinates are taken relative to d. For a (0,0), b (2,0), c (0,2) and d (1,1) the
    // determinant is 8 and the orientation 4, so d is inside.
    double const adx = a.x - d.x, ady = a.y - d.y;
    double const bdx = b.x - d.x, bdy = b.y - d.y;
    double const cdx = c.x - d.x, cdy = c.y - d.y;
    double const det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                       (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                       (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    // The determinant changes sign with the winding of a, b and c, so the orientation decides
    // which sign means inside. A point on the circle gives 0 and counts as outside.
    double const orientation = (b.x - a.x) * static_cast<double>(c.y - a.y) - (b.y - a.y) * static_cast<double>(c.x - a.x);
    return orientation > 0 ? det > 0 : det < 0;
}

// A strictly convex quadrilateral cut on the diagonal that leaves both triangles Delaunay.
bool CutConvexQuad(ArrayProxy<Vector2f const> q, TriangleList& triangles) {
    // The turns at corners 1, 2, 3 and 0. All must share one strict sign; a straight corner gives
    // 0 and leaves the quadrilateral to CGAL.
    float const turns[4] = {Cross(q[0], q[1], q[2]), Cross(q[1], q[2], q[3]), Cross(q[2], q[3], q[0]),
                            Cross(q[3], q[0], q[1])};
    bool const left = turns[0] > 0 && turns[1] > 0 && turns[2] > 0 && turns[3] > 0;
    bool const right = turns[0] < 0 && turns[1] < 0 && turns[2] < 0 && turns[3] < 0;
    if (!left && !right)
        return false;
    // If q[3] is outside the circle through the others, the diagonal q[0]-q[2] is Delaunay,
    // otherwise q[1]-q[3]. A square has all four corners on the circle and takes the first. Both
    // cuts keep the polygon's winding.
    if (!InCircle(q[0], q[1], q[2], q[3]))
        triangles.assign({q[0], q[1], q[2], q[0], q[2], q[3]});
    else
        triangles.assign({q[1], q[2], q[3], q[1], q[3], q[0]});
    return true;
}

// Floods the faces from the infinite one: crossing a constrained edge raises the level.
void MarkNesting(Triangulation& triangulation) {
    // The border holds faces of the current level, and next those behind a constrained edge.
    // Draining a level fully before moving on gives each face the smallest number of crossings.
    std::vector<Triangulation::Face_handle> border{triangulation.infinite_face()};
    int level = 0;
    while (!border.empty()) {
        std::vector<Triangulation::Face_handle> next;
        while (!border.empty()) {
            Triangulation::Face_handle const face = border.back();
            border.pop_back();
            // Several neighbours can push the same face before it is visited.
            if (face->info().level != -1)
                continue;
            face->info().level = level;
            for (int i = 0; i < 3; ++i) {
                Triangulation::Face_handle const neighbour = face->neighbor(i);
                if (neighbour->info().level != -1)
                    continue;
                // Edge i of a face lies opposite its vertex i and is the one shared with neighbour
                // i.
                if (triangulation.is_constrained(Triangulation::Edge(face, i)))
                    next.push_back(neighbour);
                else
                    border.push_back(neighbour);
            }
        }
        border.swap(next);
        ++level;
    }
}

TriangleList TriangulateWithCGAL(ArrayProxy<Vector2f const> polygon) {
    Triangulation triangulation;
    std::vector<Triangulation::Vertex_handle> vertices;
    vertices.reserve(polygon.size());
    for (Vector2f const& corner : polygon)
        vertices.push_back(triangulation.insert(Kernel::Point_2(corner.x, corner.y)));
    // The modulo joins the last corner to the first; without that closing edge the flood would
    // leak into the polygon.
    for (size_t i = 0; i < vertices.size(); ++i)
        triangulation.insert_constraint(vertices[i], vertices[(i + 1) % vertices.size()]);
    // May add vertices on the constrained edges until they are Delaunay, so the result can hold
    // points that aren't polygon corners. It changes faces and therefore has to run before the
    // levels are marked.
    CGAL::make_conforming_Delaunay_2(triangulation);
    MarkNesting(triangulation);

    TriangleList triangles;
    for (auto face = triangulation.finite_faces_begin(); face != triangulation.finite_faces_end(); ++face) {
        // The triangulation fills the convex hull. The notch of an L shape is reached without
        // crossing a constrained edge, stays at level 0 and is dropped, while the L itself has
        // level 1.
        if (face->info().level % 2 != 1)
            continue;
        // CGAL orders a face's vertices counter-clockwise, so these triangles don't follow the
        // polygon's winding as the shortcuts for three and four corners do.
        for (int i = 0; i < 3; ++i) {
            Kernel::Point_2 const& point = face->vertex(i)->point();
            triangles.push_back({static_cast<float>(point.x()), static_cast<float>(point.y())});
        }
    }
    return triangles;
}

}  // namespace

// Rejects unusable input, takes a shortcut for triangles and strictly convex quadrilaterals, and
// leaves the rest to CGAL. An empty list stands for every rejection or failure.
TriangleList Triangulator::Triangulate(ArrayProxy<Vector2f const> polygon) {
    size_t const n = polygon.size();
    if (n <= 2)
        return {};
    // Must come before the geometric checks: comparisons with NaN are false, so those would let
    // such corners through.
    for (Vector2f const& corner : polygon) {
        if (!std::isfinite(corner.x) || !std::isfinite(corner.y)) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot triangulate a polygon of ", n,
                                     " corners, a corner is not a finite number.");
            return {};
        }
    }
    // Both checks grow with the square of the corner count. A rejection here isn't logged.
    if (HasRepeatedCorners(polygon) || HasCrossingEdges(polygon))
        return {};
    if (n == 3)
        return TriangleList{polygon[0], polygon[1], polygon[2]};
    TriangleList triangles;
    if (n == 4 && CutConvexQuad(polygon, triangles))
        return triangles;
    // CGAL reports violated preconditions by throwing, which ends here as a logged empty result.
    try {
        return TriangulateWithCGAL(polygon);
    } catch (std::exception const& error) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Triangulating a polygon of ", n,
                                 " corners failed: ", error.what());
        return {};
    }
}

}  // namespace kesh
