// The storage's remote methods as data: which service, the method name as it
// travels on the wire, the call kind and the message types on either side.
// The message types are full names in the generated descriptor pool (the
// protocol has no package prefix, so the full name is the message name).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tev_network::methods {

// Tells how many messages travel each way, which decides whether the request or the reply type of
// a table row names a single message or one item of a stream. There is no kind for calls that
// stream both ways, since no row of the table needs one; adding such a method means adding an
// enumerator first.
enum class CallKind {
    // The first enumerator has the value 0, so a value-initialized Method also reads as unary. The
    // kind alone therefore never shows that a row was filled in; its empty strings would.
    unary,             // one request, one reply
    // Needs no request data in some rows: `ListColormaps` sends one `Empty` and gets a stream of
    // `ColormapDesc`. With `download_texture` the replies have an order of their own. A texture of
    // two chunks arrives as header, chunk 1, chunk 2, end of file and end of transfer, five items
    // of one type, while a feature without textures needs only the header.
    server_streaming,  // one request, a stream of replies
    // The reply is still a single message, often `Empty`. `stream_texture_upload` sends its
    // header, chunks and end marks all as `StreamTextureRequest`. If each read fills its chunk, a
    // file of 120000 bytes makes seven items: the header, chunks of 51200, 51200, 17600 and 0
    // bytes, the end of the file and the end of the transfer.
    client_streaming,  // a stream of requests, one reply
};

// One row of the table, an aggregate of views and an enum that can be built at compile time and
// copied cheaply. The views own no characters. In the table they point at string literals, which
// live as long as the program; a Method built from other strings must not outlive them. The rows
// are initialized by position, so the order of these fields is part of the table's format:
// swapping two string fields would still compile and silently mix up their values.
struct Method {
    // Not unique in the table, as a service has one row for each of its methods; it takes the
    // method name as well to pick a row.
    std::string_view service;  // "TevStableColorMapApi"
    // Two spellings occur, `GetColormap` in some services and `get_version` in others. Converting
    // one style to the other would give a name that no row has.
    std::string_view method;   // "GetColormap", case as on the wire
    // Equals "/" + service + "/" + method in every row, the form in which gRPC addresses a call.
    // It is written out as a literal, not built from the two fields, so a changed service or
    // method name has to be changed here too.
    std::string_view path;     // "/TevStableColorMapApi/GetColormap"
    // Has to be known before request and reply can be interpreted, because those two fields look
    // the same for single messages and for stream items.
    CallKind kind;
    // `Empty` stands for a call without parameters; the field itself is never blank in the table.
    // Different methods may share a type, as both texture uploads do.
    std::string_view request;  // full message name of the request (stream item)
    // `Empty` here means that success carries no data, as with `DeleteFeatureAttribute`.
    std::string_view reply;    // full message name of the reply (stream item)
};

// Counts the distinct service names in the table below, where `TevStableFeatureApi` and
// `TevFeatureApi` are two. The number is written by hand, so it must be raised when a row brings
// in a new service, but not when an existing service gains a method.
inline constexpr std::size_t service_count = 17;

// The size is stated, not deduced. A row too many fails to compile, but a row too few compiles and
// leaves a last entry with empty strings and kind unary, so change the number together with the
// rows. Being an inline variable, the table is one object for the whole program, and a pointer to
// a row is the same in every source file and stays valid. Rows of one service stand together.
inline constexpr std::array<Method, 53> all{{
    {"TevNetworkApi", "get_version", "/TevNetworkApi/get_version", CallKind::unary, "Empty", "GetVersionResponse"},
    {"TevStableNetworkApi", "GetCompressionConfig", "/TevStableNetworkApi/GetCompressionConfig", CallKind::unary, "Empty", "GetCompressionConfigResponse"},
    {"TevStableFeatureApi", "DownloadFeatureAsSfs", "/TevStableFeatureApi/DownloadFeatureAsSfs", CallKind::server_streaming, "DownloadFeatureAsSfsRequest", "DownloadFeatureAsSfsResponse"},
    {"TevStableFeatureApi", "GetFeatureDescription", "/TevStableFeatureApi/GetFeatureDescription", CallKind::unary, "GetFeatureDescriptionRequest", "FeatureDescription"},
    {"TevStableFeatureApi", "GetFeatureDescriptionsOfFeatureClass", "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass", CallKind::server_streaming, "GetFeatureDescriptionsOfFeatureClassRequest", "FeatureDescription"},
    {"TevStableFeatureApi", "UploadNewFeatureFromSfs", "/TevStableFeatureApi/UploadNewFeatureFromSfs", CallKind::client_streaming, "UploadNewFeatureFromSfsRequest", "FeatureDescription"},
    {"TevStableFeatureApi", "UpdateFeatureFromSfs", "/TevStableFeatureApi/UpdateFeatureFromSfs", CallKind::client_streaming, "UpdateFeatureFromSfsRequest", "Empty"},
    {"TevStableFeatureAttributeApi", "AddFeatureAttribute", "/TevStableFeatureAttributeApi/AddFeatureAttribute", CallKind::unary, "AddFeatureAttributeRequest", "FeatureAttributeDescription"},
    {"TevStableFeatureAttributeApi", "RenameFeatureAttribute", "/TevStableFeatureAttributeApi/RenameFeatureAttribute", CallKind::unary, "RenameFeatureAttributeRequest", "FeatureAttributeDescription"},
    {"TevStableFeatureAttributeApi", "DeleteFeatureAttribute", "/TevStableFeatureAttributeApi/DeleteFeatureAttribute", CallKind::unary, "DeleteFeatureAttributeRequest", "Empty"},
    {"TevStableFeatureAttributeApi", "CreateUpdateFeatureAttributeAlias", "/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias", CallKind::unary, "CreateUpdateFeatureAttributeAliasRequest", "FeatureAttributeAlias"},
    {"TevStableFeatureAttributeApi", "DeleteFeatureAttributeAlias", "/TevStableFeatureAttributeApi/DeleteFeatureAttributeAlias", CallKind::unary, "DeleteFeatureAttributeAliasRequest", "Empty"},
    {"TevStableFeatureAttributeApi", "GetFeatureAttributeValuesOfFeatureClass", "/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass", CallKind::server_streaming, "GetFeatureAttributeValuesOfFeatureClassRequest", "FeatureAttributeWithFeatureData"},
    {"TevStableFeatureClassApi", "CreateFeatureClass", "/TevStableFeatureClassApi/CreateFeatureClass", CallKind::unary, "CreateFeatureClassRequest", "FeatureClassDescription"},
    {"TevStableFeatureClassApi", "GetFeatureClassDescription", "/TevStableFeatureClassApi/GetFeatureClassDescription", CallKind::unary, "GetFeatureClassDescriptionRequest", "FeatureClassDescription"},
    {"TevStableFeatureClassApi", "RenameFeatureClass", "/TevStableFeatureClassApi/RenameFeatureClass", CallKind::unary, "RenameFeatureClassRequest", "RenameFeatureClassResponse"},
    {"TevStableFeatureClassApi", "ResetFullModel", "/TevStableFeatureClassApi/ResetFullModel", CallKind::server_streaming, "Empty", "FeatureClassData"},
    {"TevStableFeaturePropertyApi", "AddFeatureProperty", "/TevStableFeaturePropertyApi/AddFeatureProperty", CallKind::unary, "AddFeaturePropertyRequest", "FeaturePropertyDescription"},
    {"TevStableFeaturePropertyApi", "RenameFeatureProperty", "/TevStableFeaturePropertyApi/RenameFeatureProperty", CallKind::unary, "RenameFeaturePropertyRequest", "FeaturePropertyDescription"},
    {"TevStableFeaturePropertyApi", "DeleteFeatureProperty", "/TevStableFeaturePropertyApi/DeleteFeatureProperty", CallKind::unary, "DeleteFeaturePropertyRequest", "Empty"},
    {"TevStableFeaturePropertyApi", "CreateUpdatePropertyAlias", "/TevStableFeaturePropertyApi/CreateUpdatePropertyAlias", CallKind::unary, "CreateUpdatePropertyAliasRequest", "FeaturePropertyAlias"},
    {"TevStableFeaturePropertyApi", "DeleteFeaturePropertyAlias", "/TevStableFeaturePropertyApi/DeleteFeaturePropertyAlias", CallKind::unary, "DeleteFeaturePropertyAliasRequest", "Empty"},
    {"TevStableColorMapApi", "CreateColormap", "/TevStableColorMapApi/CreateColormap", CallKind::unary, "CreateColormapRequest", "ColormapDesc"},
    {"TevStableColorMapApi", "GetColormap", "/TevStableColorMapApi/GetColormap", CallKind::unary, "GetColormapRequest", "GetColormapResponse"},
    {"TevStableColorMapApi", "ListColormaps", "/TevStableColorMapApi/ListColormaps", CallKind::server_streaming, "Empty", "ColormapDesc"},
    {"TevStableColorMapApi", "UpdateColormap", "/TevStableColorMapApi/UpdateColormap", CallKind::unary, "UpdateColormapRequest", "ColormapDesc"},
    {"TevStableDynamicColorScalesApi", "CreateColorscale", "/TevStableDynamicColorScalesApi/CreateColorscale", CallKind::unary, "CreateColorscaleRequest", "DynamicColorScale"},
    {"TevStableDynamicColorScalesApi", "GetColorscale", "/TevStableDynamicColorScalesApi/GetColorscale", CallKind::unary, "GetColorscaleRequest", "GetColorscaleResponse"},
    {"TevStableDynamicColorScalesApi", "ListColorscales", "/TevStableDynamicColorScalesApi/ListColorscales", CallKind::server_streaming, "Empty", "DynamicColorScale"},
    {"TevStableDynamicColorScalesApi", "UpdateColorscale", "/TevStableDynamicColorScalesApi/UpdateColorscale", CallKind::unary, "UpdateColorscaleRequest", "DynamicColorScale"},
    {"TevStableQueryFilterApi", "ListQueryFilterSummaries", "/TevStableQueryFilterApi/ListQueryFilterSummaries", CallKind::server_streaming, "Empty", "QueryFilterSummary"},
    {"TevStableQueryFilterApi", "LoadQueryFilter", "/TevStableQueryFilterApi/LoadQueryFilter", CallKind::unary, "LoadQueryFilterRequest", "QueryFilter"},
    {"TevStableMomaApi", "CreateElement", "/TevStableMomaApi/CreateElement", CallKind::unary, "CreateElementRequest", "MomaElement"},
    {"TevStableMomaApi", "CreateLinkAdjacency", "/TevStableMomaApi/CreateLinkAdjacency", CallKind::unary, "CreateLinkAdjacencyRequest", "NodeLink"},
    {"TevStableMomaApi", "GetAllChildElementInfosForNodeLink", "/TevStableMomaApi/GetAllChildElementInfosForNodeLink", CallKind::unary, "GetAllChildElementInfosForNodeLinkRequest", "GetAllChildElementInfosForNodeLinkResponse"},
    {"TevStableMomaApi", "ListElements", "/TevStableMomaApi/ListElements", CallKind::server_streaming, "ListElementsRequest", "ElementWithParentCount"},
    {"TevStableMomaApi", "RenameElement", "/TevStableMomaApi/RenameElement", CallKind::unary, "RenameElementRequest", "Empty"},
    {"TevStableLockApi", "AcquireLock", "/TevStableLockApi/AcquireLock", CallKind::unary, "AcquireLockRequest", "LockInfo"},
    {"TevStableLockApi", "ReleaseLock", "/TevStableLockApi/ReleaseLock", CallKind::unary, "ReleaseLockRequest", "Empty"},
    {"TevStableLockApi", "GetFeatureDescriptionForLock", "/TevStableLockApi/GetFeatureDescriptionForLock", CallKind::unary, "GetFeatureDescriptionForLockRequest", "FeatureDescription"},
    {"TevStableCommitsApi", "CreateCommit", "/TevStableCommitsApi/CreateCommit", CallKind::unary, "CreateCommitRequest", "CommitDesc"},
    {"TevStableSrsApi", "CreateSrs", "/TevStableSrsApi/CreateSrs", CallKind::unary, "CreateSrsRequest", "SrsDefinition"},
    {"TevStableSrsApi", "GetSrsById", "/TevStableSrsApi/GetSrsById", CallKind::unary, "GetSrsByIdRequest", "SrsDefinition"},
    {"TevStableSrsApi", "ListSrs", "/TevStableSrsApi/ListSrs", CallKind::server_streaming, "Empty", "SrsDefinition"},
    {"TevStableUserApi", "ListOwners", "/TevStableUserApi/ListOwners", CallKind::server_streaming, "Empty", "User"},
    {"TevFeatureApi", "create_feature2", "/TevFeatureApi/create_feature2", CallKind::client_streaming, "CreateFeature2Request", "CreateFeatureResponse"},
    {"TevFeatureApi", "update_feature2", "/TevFeatureApi/update_feature2", CallKind::client_streaming, "UpdateFeature2Request", "Empty"},
    {"TevFeatureApi", "load_feature2", "/TevFeatureApi/load_feature2", CallKind::server_streaming, "LoadFeature2Request", "LoadFeatureStream"},
    {"TevFeatureApi", "stream_texture_upload", "/TevFeatureApi/stream_texture_upload", CallKind::client_streaming, "StreamTextureRequest", "Empty"},
    {"TevFeatureApi", "stream_texture_update", "/TevFeatureApi/stream_texture_update", CallKind::client_streaming, "StreamTextureRequest", "Empty"},
    {"TevFeatureApi", "download_texture", "/TevFeatureApi/download_texture", CallKind::server_streaming, "DownloadTextureRequest", "DownloadTextureForTinResponse"},
    {"TevFeatureClassApi", "get_fc_description_of_feature", "/TevFeatureClassApi/get_fc_description_of_feature", CallKind::unary, "GetFcDescriptionOfFeatureRequest", "FeatureClassDescription"},
    {"TevSrsApi", "get_proj4_params", "/TevSrsApi/get_proj4_params", CallKind::unary, "GetProj4ParamsRequest", "GetProj4Response"},
}};

// The method whose path is `path` exactly (case-sensitive), or nullptr.
const Method* find(std::string_view path) noexcept;

// The method `method` of `service`, or nullptr.
const Method* find(std::string_view service, std::string_view method) noexcept;

// The result is a view and owns no text, so its characters have to outlive the call. An enumerator
// added to CallKind needs a text here as well.
std::string_view to_string(CallKind kind) noexcept;

}  // namespace tev_network::methods
