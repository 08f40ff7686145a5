// An independent placing of IFC products (IFC++ from Debian, its Carve
// geometry): for every file named, the vertices of every product's meshes
// in the file's frame, each product's placement chain and mapped items
// applied by IFC++ itself. Numbers with 17 significant digits.
//
//   ifcpp_place FILE...
//   file PATH          product ID CLASS          v X Y Z

#include <clocale>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <ifcpp/geometry/Carve/GeometryConverter.h>
#include <ifcpp/model/BuildingModel.h>
#include <ifcpp/reader/ReaderSTEP.h>

namespace {

void quiet(void* /*self*/, shared_ptr<StatusCallback::Message> m) {
    if (m && m->m_message_type == StatusCallback::MESSAGE_TYPE_ERROR && !m->m_message_text.empty()) {
        std::fprintf(stderr, "ifcpp: %ls\n", m->m_message_text.c_str());
    }
}

void place(const char* path) {
    auto model = std::make_shared<BuildingModel>();
    auto reader = std::make_shared<ReaderSTEP>();
    reader->setMessageCallBack(nullptr, quiet);
    model->setMessageCallBack(nullptr, quiet);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    reader->loadModelFromString(content, model);
    GeometryConverter geometry(model);
    geometry.setMessageCallBack(nullptr, quiet);
    geometry.convertGeometry();
    std::printf("file %s\n", path);
    for (auto& [id, product] : geometry.getShapeInputData()) {
        if (!product || product->m_ifc_object_definition.expired()) continue;
        shared_ptr<IfcObjectDefinition> object(product->m_ifc_object_definition);
        const carve::math::Matrix m = product->getTransform();
        bool named = false;
        for (const auto& representation : product->m_vec_representations) {
            for (const auto& item : representation->m_vec_item_data) {
                // Open meshes (a face set that bounds no volume) and closed.
                for (const auto* meshes : {&item->m_meshsets_open, &item->m_meshsets}) {
                    for (const auto& mesh : *meshes) {
                        for (const auto& v : mesh->vertex_storage) {
                            if (!named) {
                                std::printf("product %d %s\n", id, object->className());
                                named = true;
                            }
                            const carve::geom::vector<3> p = m * v.v;
                            std::printf("v %.17g %.17g %.17g\n", p.x, p.y, p.z);
                        }
                    }
                }
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ifcpp_place FILE...\n");
        return 2;
    }
    std::setlocale(LC_ALL, "en_US.UTF-8");
    for (int i = 1; i < argc; ++i) place(argv[i]);
    return 0;
}
