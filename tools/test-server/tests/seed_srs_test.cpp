// The seeds' SRS records carry the datum their EPSG codes imply: a writer
// that follows a record's PROJ text (the record does not prefer its
// authority definition) puts every point where pyproj puts it by the code,
// to 1 m, at the centre of the code's area of use.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"

namespace {

TEST(SeedSrsRecords, PlaceAsTheirCodesDo) {
    const char* script = R"(
import glob, json, os, sys
import pyproj
out = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    with open(path) as fh:
        seed = json.load(fh)
    for record in seed.get("srs", []):
        text = record.get("proj_4_param", "")
        if record.get("code_type", "").upper() != "EPSG" or not text:
            continue
        by_code = pyproj.CRS.from_epsg(int(record["code_name"]))
        area = by_code.area_of_use
        lon, lat = (area.west + area.east) / 2, (area.south + area.north) / 2
        x, y = pyproj.Transformer.from_crs(4326, by_code, always_xy=True).transform(lon, lat)
        a = pyproj.Transformer.from_crs(by_code, 4326, always_xy=True).transform(x, y)
        b = pyproj.Transformer.from_crs(pyproj.CRS(text), 4326, always_xy=True).transform(x, y)
        distance = pyproj.Geod(ellps="WGS84").inv(a[0], a[1], b[0], b[1])[2]
        out.append({"seed": os.path.basename(path), "id": record["id"], "code": record["code_name"],
                    "distance": distance})
json.dump(out, sys.stdout)
)";
    const auto peer = tev_testing::run("/usr/bin/python3", {"-c", script, TEST_SERVER_SEEDS_DIR});
    ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
    const auto records = nlohmann::json::parse(peer.stdout_text);
    int with_code_and_text = 0;
    for (const auto& r : records) {
        ++with_code_and_text;
        EXPECT_LT(r["distance"].get<double>(), 1.0)
            << r["seed"].get<std::string>() << " SRS " << r["id"] << " (EPSG:" << r["code"].get<std::string>() << ")";
    }
    // Every seed names UTM 32, Gauss-Krüger 3 and a third system.
    EXPECT_GE(with_code_and_text, 12);
}

} // namespace
