#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Vector.h"

#include <boost/container/small_vector.hpp>

namespace kesh {

// Triangles as consecutive triples of corners; up to two triangles need no heap.
using TriangleList = boost::container::small_vector<Vector2f, 6>;

// Turns one simple polygon into triangles for the filled-shape tool. Stateless; any thread.
class Triangulator {
public:
    // The polygon is its corners in order, the closing edge implied. Empty (nothing to fill)
    // below three corners, when two corners lie closer than about 0.03 (squared distance below
    // 0.001) or two edges cross; and, after one error line, for a corner that is not a finite
    // number or when the triangulation fails. A valid triangle comes back as it is and a
    // convex quadrilateral cut on its Delaunay diagonal, without heap allocation; any other
    // outline gets a constrained, then conforming, Delaunay triangulation (which may add
    // corners on its edges) of which the triangles inside the outline are kept.
    static TriangleList Triangulate(ArrayProxy<Vector2f const> polygon);
};

}  // namespace kesh
