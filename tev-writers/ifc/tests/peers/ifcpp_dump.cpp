// An independent reading of an IFC file (IFC++ from Debian): prints, in
// instance order, the point lists, face sets, points, polylines, element
// proxies and single-value properties of the file, numbers with 17
// significant digits, texts as UTF-8.
//
//   ifcpp_dump FILE
//   list N / p X Y Z ...      faces N / t I J K ...      point ID X Y Z
//   polyline ID ID ...         proxy NAME                 property NAME VALUE

#include <clocale>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>

#include <ifcpp/IFC4/include/IfcBoolean.h>
#include <ifcpp/IFC4/include/IfcBuildingElementProxy.h>
#include <ifcpp/IFC4/include/IfcCartesianPoint.h>
#include <ifcpp/IFC4/include/IfcCartesianPointList3D.h>
#include <ifcpp/IFC4/include/IfcIdentifier.h>
#include <ifcpp/IFC4/include/IfcInteger.h>
#include <ifcpp/IFC4/include/IfcLabel.h>
#include <ifcpp/IFC4/include/IfcLengthMeasure.h>
#include <ifcpp/IFC4/include/IfcPolyline.h>
#include <ifcpp/IFC4/include/IfcProject.h>
#include <ifcpp/IFC4/include/IfcPositiveInteger.h>
#include <ifcpp/IFC4/include/IfcPropertySingleValue.h>
#include <ifcpp/IFC4/include/IfcReal.h>
#include <ifcpp/IFC4/include/IfcText.h>
#include <ifcpp/IFC4/include/IfcTriangulatedFaceSet.h>
#include <ifcpp/model/BuildingModel.h>
#include <ifcpp/reader/ReaderSTEP.h>

namespace {

// Encodes each wide character as one code point, so it relies on a wchar_t that holds a whole code
// point, as on Linux. The thresholds choose the shortest form: up to 0x7F takes one byte, up to
// 0x7FF two, up to 0xFFFF three, and anything above four. An empty string gives an empty result.
std::string utf8(const std::wstring& w) {
    std::string out;
    for (const wchar_t wc : w) {
        const auto c = static_cast<char32_t>(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // The lead byte carries the high bits and each following byte six more under the 0x80
            // marker. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Messages of the reader and the model go to stderr, so stdout holds nothing but the dump. Null
// and empty messages are dropped.
void report(void* /*self*/, shared_ptr<StatusCallback::Message> m) {
    if (m && !m->m_message_text.empty()) std::fprintf(stderr, "ifcpp: %s\n", utf8(m->m_message_text).c_str());
}

// The leading space separates the number from what precedes it. Seventeen significant digits let a
// double be read back exactly; 0.1 prints as 0.10000000000000001.
void print_real(double v) { std::printf(" %.17g", v); }

// Puts the kind before the value, so integer 1 and real 1 stay distinct in the dump. A null
// pointer fails every cast and ends as "unset"; a value of some other type yields only its class
// name.
std::string value_text(const shared_ptr<IfcValue>& v) {
    // Ample room: "real " and the longest %.17g output, 24 characters, need 30 bytes with the
    // terminator.
    char buf[64];
    if (auto r = std::dynamic_pointer_cast<IfcReal>(v)) {
        std::snprintf(buf, sizeof buf, "real %.17g", r->m_value);
        return buf;
    }
    if (auto i = std::dynamic_pointer_cast<IfcInteger>(v)) return "integer " + std::to_string(i->m_value);
    if (auto t = std::dynamic_pointer_cast<IfcText>(v)) return "text " + utf8(t->m_value);
    if (auto b = std::dynamic_pointer_cast<IfcBoolean>(v)) return b->m_value ? "bool true" : "bool false";
    return v ? std::string("other ") + v->className() : "unset";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ifcpp_dump FILE\n");
        return 2;
    }
    // This locale writes the decimal point as a dot. If it is not installed, the call changes
    // nothing and the startup "C" locale also uses a dot.
    std::setlocale(LC_ALL, "en_US.UTF-8");
    auto model = std::make_shared<BuildingModel>();
    auto reader = std::make_shared<ReaderSTEP>();
    // Both callbacks are set before loading, so that messages raised while parsing are reported.
    reader->setMessageCallBack(nullptr, report);
    model->setMessageCallBack(nullptr, report);
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    reader->loadModelFromString(content, model);
    const auto& entities = model->getMapIfcEntities();
    // Status 1 keeps a reading that found nothing apart from a successful dump; wrong usage gives
    // 2.
    if (entities.empty()) {
        std::fprintf(stderr, "ifcpp_dump: no entities read from %s\n", argv[1]);
        return 1;
    }
    // The first matching branch takes the entity; types without a branch print nothing.
    for (const auto& [id, entity] : entities) {
        if (auto list = std::dynamic_pointer_cast<IfcCartesianPointList3D>(entity)) {
            std::printf("list %zu\n", list->m_CoordList.size());
            for (const auto& p : list->m_CoordList) {
                std::printf("p");
                // A null coordinate prints as 0, which keeps the number of columns in the row.
                for (const auto& c : p) print_real(c ? c->m_value : 0.0);
                std::printf("\n");
            }
        } else if (auto faces = std::dynamic_pointer_cast<IfcTriangulatedFaceSet>(entity)) {
            std::printf("faces %zu\n", faces->m_CoordIndex.size());
            for (const auto& t : faces->m_CoordIndex) {
                std::printf("t");
                // IFC counts these indices from 1, so the 0 printed for a null index cannot be
                // mistaken for a real one.
                for (const auto& i : t) std::printf(" %d", i ? i->m_value : 0);
                std::printf("\n");
            }
        } else if (auto point = std::dynamic_pointer_cast<IfcCartesianPoint>(entity)) {
            // The id is printed because polyline lines refer to their points by it.
            std::printf("point %d", id);
            for (const auto& c : point->m_Coordinates) print_real(c ? c->m_value : 0.0);
            std::printf("\n");
        } else if (auto line = std::dynamic_pointer_cast<IfcPolyline>(entity)) {
            std::printf("polyline");
            // A null point prints as -1, so the later points keep their positions.
            for (const auto& p : line->m_Points) std::printf(" %d", p ? p->m_entity_id : -1);
            std::printf("\n");
        } else if (auto project = std::dynamic_pointer_cast<IfcProject>(entity)) {
            // "$", the STEP sign for an unset attribute, tells a missing long name from an empty
            // one. The temporary string behind c_str() lives until printf returns.
            std::printf("project %s\n", project->m_LongName ? utf8(project->m_LongName->m_value).c_str() : "$");
        } else if (auto proxy = std::dynamic_pointer_cast<IfcBuildingElementProxy>(entity)) {
            std::printf("proxy %s\n", proxy->m_Name ? utf8(proxy->m_Name->m_value).c_str() : "");
        } else if (auto property = std::dynamic_pointer_cast<IfcPropertySingleValue>(entity)) {
            // The bar marks where the name ends, since names may hold spaces: "property Depth|real
            // 0.5".
            std::printf("property %s|%s\n", property->m_Name ? utf8(property->m_Name->m_value).c_str() : "",
                        value_text(property->m_NominalValue).c_str());
        }
    }
    return 0;
}
