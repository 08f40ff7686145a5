#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers {

// Out of line, so that the classes' tables are made here once.
UploadPart::~UploadPart() = default;
UploadCollection::~UploadCollection() = default;
UploadTarget::~UploadTarget() = default;

} // namespace tev_parsers
