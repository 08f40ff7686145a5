// Prints the coordinates an SFS geometry text holds, as read by our reader
// ("ours") or by OGR's WKT import ("ogr"), one "x y z" line per point that
// becomes part of an element, so that a script can compare the two.
//   sfs_peer_dump ours|ogr <file>
//   sfs_peer_dump serve       (requests "ours|ogr <bytes>\n<text>" on stdin,
//                              each answer ended by "end")

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <ogr_geometry.h>

#include "tev_parsers/sfs/parser.hpp"

namespace {

using namespace tev_geometry;

void print(double x, double y, double z) { std::printf("%.17g %.17g %.17g\n", x, y, z); }

int ours(const std::string& text) {
    tev_parsers::FileCache cache;
    cache.insert("f.SFSP", text);
    asio::io_context io;
    const tev_parsers::sfs::SfsPlusParser reader({});
    auto f = asio::co_spawn(io, reader.parse_cached(cache, "f.SFSP"), asio::use_future);
    io.run();
    auto r = f.get();
    if (!r) {
        std::printf("error %s\n", r.error().full().c_str());
        return 0;
    }
    for (const auto& part : r->parts) {
        std::visit(
            [](const auto& p) {
                using T = std::remove_cvref_t<decltype(p)>;
                if constexpr (std::is_same_v<T, BufferedPointSet>) {
                    std::printf("part %zu 0\n", p.points.size());
                    for (const auto& q : p.points) print(q.x, q.y, q.z);
                } else if constexpr (requires { p.primitives; }) {
                    std::printf("part %zu %zu\n", p.points.size(), p.primitives.size());
                    for (std::size_t e = 0; e < p.primitives.size(); ++e) {
                        for (auto v : p.primitives[e].vertices) print(p.points[v].x, p.points[v].y, p.points[v].z);
                    }
                }
            },
            part.variant());
    }
    return 0;
}

// The points of OGR's geometry as our reader would use them: every point
// of a multipoint, every segment's two ends of a line, the first three
// points of a triangle ring, the first four of a polygon ring.
void ogr_rings(const OGRGeometry* g, int take, std::size_t& elements) {
    const auto* poly = g->toPolygon();
    for (const auto* ring : *poly) {
        for (int i = 0; i < take && i < ring->getNumPoints(); ++i) print(ring->getX(i), ring->getY(i), ring->getZ(i));
        ++elements;
    }
}

int ogr(const std::string& text) {
    OGRGeometry* g = nullptr;
    const char* p = text.c_str();
    if (OGRGeometryFactory::createFromWkt(&p, nullptr, &g) != OGRERR_NONE || g == nullptr) {
        std::printf("error ogr\n");
        return 0;
    }
    std::ostringstream body;
    std::size_t points = 0;
    std::size_t elements = 0;
    const auto type = wkbFlatten(g->getGeometryType());
    const auto* coll = g->toGeometryCollection();
    if (type == wkbMultiPoint) {
        for (const auto* pt : *coll) {
            print(pt->toPoint()->getX(), pt->toPoint()->getY(), pt->toPoint()->getZ());
            ++points;
        }
    } else if (type == wkbMultiLineString) {
        for (const auto* l : *coll) {
            const auto* ls = l->toLineString();
            for (int i = 1; i < ls->getNumPoints(); ++i) {
                print(ls->getX(i - 1), ls->getY(i - 1), ls->getZ(i - 1));
                print(ls->getX(i), ls->getY(i), ls->getZ(i));
                ++elements;
            }
            points += static_cast<std::size_t>(ls->getNumPoints());
        }
    } else if (type == wkbTIN) {
        for (const auto* t : *g->toPolyhedralSurface()) ogr_rings(t, 3, elements);
        points = elements * 3;
    } else if (type == wkbMultiPolygon) {
        for (const auto* t : *coll) ogr_rings(t, 4, elements);
        points = elements * 4;
    }
    std::printf("counts %zu %zu\n", points, elements);
    OGRGeometryFactory::destroyGeometry(g);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "serve") {
        std::string which;
        std::size_t n = 0;
        while (std::cin >> which >> n) {
            std::cin.get();
            std::string text(n, '\0');
            std::cin.read(text.data(), static_cast<std::streamsize>(n));
            if (which == "ogr") {
                ogr(text);
            } else {
                ours(text);
            }
            std::printf("end\n");
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc != 3) return 2;
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return std::string_view(argv[1]) == "ogr" ? ogr(ss.str()) : ours(ss.str());
}
