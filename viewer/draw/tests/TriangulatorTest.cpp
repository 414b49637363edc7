/*
 * Checks the triangulator by the geometry of its output rather than by an exact triangle list. The
 * result is flat, three consecutive corners to a triangle, so the tests walk it in steps of three.
 * For valid outlines the triangles' areas are summed and compared with the polygon's own area, and
 * in the main table each centroid must also lie inside the outline. Invalid outlines must give an
 * empty list, and the number of captured log messages tells silent rejections from reported ones.
 */
#include "viewer/draw/Triangulator.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Half the cross product of two edges, positive when the corners turn from +x towards +y: (0, 0),
// (1, 0), (0, 1) gives 0.5. Callers take the absolute value, so winding doesn't matter to them.
double SignedArea(Vector2f a, Vector2f b, Vector2f c) {
    return ((b.x - a.x) * static_cast<double>(c.y - a.y) - (b.y - a.y) * static_cast<double>(c.x - a.x)) / 2.0;
}

// Shoelace formula; the modulo joins the last corner to the first. The absolute value makes both
// windings equal: the clockwise 8 x 3 rectangle gives 24.
double PolygonArea(std::vector<Vector2f> const& polygon) {
    double twice = 0;
    for (size_t i = 0; i < polygon.size(); ++i) {
        Vector2f const a = polygon[i];
        Vector2f const b = polygon[(i + 1) % polygon.size()];
        twice += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    return std::fabs(twice) / 2.0;
}

// Even-odd rule; the centroids tested never lie on an edge.
bool Inside(std::vector<Vector2f> const& polygon, Vector2f p) {
    bool inside = false;
    // Starting j at the last corner includes the closing edge.
    for (size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
        Vector2f const a = polygon[i];
        Vector2f const b = polygon[j];
        // An edge counts only if its ends lie on different sides of p's height, which also rules
        // out horizontal edges and so a division by zero.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
    }
    return inside;
}

// Twice as many corners as points, alternating between radius 100 and 40, so every second corner
// is concave.
std::vector<Vector2f> Star(size_t points) {
    std::vector<Vector2f> star;
    for (size_t i = 0; i < 2 * points; ++i) {
        double const angle = std::numbers::pi * static_cast<double>(i) / static_cast<double>(points);
        double const radius = i % 2 == 0 ? 100.0 : 40.0;
        star.push_back({static_cast<float>(radius * std::cos(angle)), static_cast<float>(radius * std::sin(angle))});
    }
    return star;
}

// Valid outlines: the triangles cover the polygon's area exactly once, each inside it.
TEST(TriangulatorTest, TrianglesKeepTheAreaAndLieInside) {
    struct Case {
        char const* name;
        std::vector<Vector2f> polygon;
        size_t triangles;  // 0: any number
    };
    Case const cases[] = {
        {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 2},
        {"clockwise rectangle", {{0, 0}, {0, 3}, {8, 3}, {8, 0}}, 2},
        {"concave L", {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}, 0},
        {"concave quadrilateral", {{0, 0}, {4, 0}, {1, 1}, {0, 4}}, 0},
        {"200-corner star", Star(100), 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        TriangleList const triangles = Triangulator::Triangulate(c.polygon);
        ASSERT_FALSE(triangles.empty());
        ASSERT_EQ(triangles.size() % 3, 0u);
        if (c.triangles != 0) {
            EXPECT_EQ(triangles.size() / 3, c.triangles);
        }
        // The area sum alone could hide an overlap that makes up for a gap; the centroid test also
        // catches triangles laid across a concave notch.
        double area = 0;
        for (size_t i = 0; i < triangles.size(); i += 3) {
            double const triangle = std::fabs(SignedArea(triangles[i], triangles[i + 1], triangles[i + 2]));
            EXPECT_GT(triangle, 0.0);
            area += triangle;
            Vector2f const centroid{(triangles[i].x + triangles[i + 1].x + triangles[i + 2].x) / 3,
                                    (triangles[i].y + triangles[i + 1].y + triangles[i + 2].y) / 3};
            EXPECT_TRUE(Inside(c.polygon, centroid)) << centroid.x << ", " << centroid.y;
        }
        double const expected = PolygonArea(c.polygon);
        // The tolerance grows with the polygon: the rectangle of area 24 may be off by 0.0024.
        EXPECT_NEAR(area, expected, expected * 1e-4);
    }
}

TEST(TriangulatorTest, ValidTriangleComesBackAsItIs) {
    std::vector<Vector2f> const acute = {{0, 0}, {4, 0}, {2, 3}};
    TriangleList const triangles = Triangulator::Triangulate(acute);
    ASSERT_EQ(triangles.size(), 3u);
    // Corners are searched for, not compared by position, so the triangle may start at any of
    // them.
    for (Vector2f const& corner : acute)
        EXPECT_NE(std::find(triangles.begin(), triangles.end(), corner), triangles.end());
}

// A convex quadrilateral is cut on the diagonal whose triangles have no corner inside the
// other's circumcircle: here the short one, from (0, 0) to (2, 0.5).
TEST(TriangulatorTest, ConvexQuadIsCutOnItsDelaunayDiagonal) {
    std::vector<Vector2f> const kite = {{0, 0}, {1, -2}, {2, 0.5f}, {1, 3}};
    TriangleList const triangles = Triangulator::Triangulate(kite);
    ASSERT_EQ(triangles.size(), 6u);
    // Both triangles must hold kite[0] and kite[2], which makes that diagonal their shared edge.
    // Cut the other way, each would hold only one of the two.
    for (size_t t = 0; t < 6; t += 3) {
        TriangleList const one(triangles.begin() + static_cast<ptrdiff_t>(t),
                               triangles.begin() + static_cast<ptrdiff_t>(t + 3));
        EXPECT_NE(std::find(one.begin(), one.end(), kite[0]), one.end());
        EXPECT_NE(std::find(one.begin(), one.end(), kite[2]), one.end());
    }
}

TEST(TriangulatorTest, InvalidOutlinesGiveNothing) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    float const infinity = std::numeric_limits<float>::infinity();
    struct Case {
        char const* name;
        std::vector<Vector2f> polygon;
        bool logged;
    };
    // The close corners are (0, 0) and (0.02, 0.02), about 0.028 apart. The bow-tie's edges cross
    // at (0.5, 0.5). Only the corners that aren't finite are expected to log.
    Case const cases[] = {
        {"none", {}, false},
        {"two corners", {{0, 0}, {1, 1}}, false},
        {"bow-tie", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, false},
        {"corners 0.03 apart", {{0, 0}, {5, 0}, {5, 5}, {0.02f, 0.02f}, {0, 5}}, false},
        {"repeated corner of a triangle", {{0, 0}, {1, 0}, {1, 0}}, false},
        {"crossing edges of a hexagon", {{0, 0}, {4, 0}, {4, 4}, {2, -1}, {1, 4}, {0, 4}}, false},
        {"NaN corner", {{0, 0}, {1, 0}, {nan, 1}, {0, 1}}, true},
        {"infinite corner", {{0, 0}, {infinity, 0}, {1, 1}}, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case starts the message count from zero.
        test::LogCapture log;
        EXPECT_TRUE(Triangulator::Triangulate(c.polygon).empty());
        EXPECT_EQ(log.texts.size(), c.logged ? 1u : 0u);
    }
}

// Corners touching an edge at its end, or an edge ending on another's end, don't cross.
TEST(TriangulatorTest, EdgesMeetingAtCornersDontCountAsCrossing) {
    // The corner at (1, 2) is a notch, and the outline's area is 6.
    std::vector<Vector2f> const arrow = {{0, 0}, {4, 2}, {0, 4}, {1, 2}};
    TriangleList const triangles = Triangulator::Triangulate(arrow);
    ASSERT_FALSE(triangles.empty());
    double area = 0;
    for (size_t i = 0; i < triangles.size(); i += 3)
        area += std::fabs(SignedArea(triangles[i], triangles[i + 1], triangles[i + 2]));
    EXPECT_NEAR(area, PolygonArea(arrow), 1e-4);
}

}  // namespace
}  // namespace kesh
