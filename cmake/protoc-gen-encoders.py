#!/usr/bin/python3
# protoc plugin: writes typed encoders for the message types that can hold a
# plain float or double field (one without presence), directly or in a
# nested message.
#
# The program encodes -0.0 in such a field like 0.0, i.e. leaves it out,
# while the generated serializer compares bits and writes it. Doing that on
# top of libprotobuf meant looking through (or copying) every such message;
# these encoders write the bytes libprotobuf would write for the message with
# its -0.0 values replaced by 0.0, in one size pass and one write pass, with
# the generated classes' own accessors.
#
# Types that hold no such field are left to libprotobuf (nested ones too:
# ByteSizeLong, then SerializeWithCachedSizesToArray). Types with map or
# group fields get no encoder; the codec's generic path handles them.
#
# One protoc run over all .proto files of a library gives one C++ file
# holding every encoder and a table of them, named by the parameter:
#   --encoders_out=table=<function name>:<dir>
# The file is named <function name>.cc.

import sys

from google.protobuf import descriptor_pb2
from google.protobuf.compiler import plugin_pb2

FD = descriptor_pb2.FieldDescriptorProto

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "class", "compl", "const", "constexpr", "const_cast", "continue", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "char8_t",
    "char16_t", "char32_t", "concept", "consteval", "constinit", "co_await", "co_return", "co_yield",
    "requires",
}

VARINT_TYPES = {FD.TYPE_INT32, FD.TYPE_INT64, FD.TYPE_UINT32, FD.TYPE_UINT64, FD.TYPE_SINT32, FD.TYPE_SINT64,
                FD.TYPE_ENUM, FD.TYPE_BOOL}
FIXED32_TYPES = {FD.TYPE_FIXED32, FD.TYPE_SFIXED32, FD.TYPE_FLOAT}
FIXED64_TYPES = {FD.TYPE_FIXED64, FD.TYPE_SFIXED64, FD.TYPE_DOUBLE}


# Coordinates travel bit for bit (a -0.0 read from a model file must come
# back with its sign): the fields of these messages are not plain floats in
# the sense above and are left to libprotobuf, which writes -0.0. The codec's
# generic path keeps the same list.
KEEP_NEGATIVE_ZERO = {".Point"}


class Message:
    def __init__(self, full_name, cpp_name, proto, file):
        self.full_name = full_name  # ".pkg.Outer.Inner"
        self.cpp_name = cpp_name    # "::pkg::Outer_Inner"
        self.ident = cpp_name.replace("::", "_").lstrip("_")
        self.proto = proto
        self.file = file
        self.proto3 = file.syntax == "proto3"


def collect(files):
    messages = {}

    def walk(file, prefix, cpp_prefix, outer, protos):
        for m in protos:
            full = f"{prefix}.{m.name}"
            local = f"{outer}_{m.name}" if outer else m.name
            messages[full] = Message(full, f"{cpp_prefix}::{local}", m, file)
            walk(file, full, cpp_prefix, local, m.nested_type)

    for f in files:
        prefix = f".{f.package}" if f.package else ""
        cpp_prefix = "".join(f"::{part}" for part in f.package.split(".")) if f.package else ""
        walk(f, prefix, cpp_prefix, "", f.message_type)
    return messages


def has_presence(field, msg):
    if field.label == FD.LABEL_REPEATED:
        return False
    if field.HasField("oneof_index") or field.proto3_optional:
        return True
    if field.type in (FD.TYPE_MESSAGE, FD.TYPE_GROUP):
        return True
    return not msg.proto3


def is_map(field, messages):
    if field.type != FD.TYPE_MESSAGE:
        return False
    sub = messages.get(field.type_name)
    return sub is not None and sub.proto.options.map_entry


def accessor(field):
    name = field.name.lower()
    return name + "_" if name in CPP_KEYWORDS else name


def key_bytes(number, wire):
    v = (number << 3) | wire
    out = []
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return out


def packed(field, msg):
    if field.label != FD.LABEL_REPEATED or field.type not in VARINT_TYPES | FIXED32_TYPES | FIXED64_TYPES:
        return False
    if field.options.HasField("packed"):
        return field.options.packed
    return msg.proto3


def varint_value(field, v):
    """The unsigned 64-bit number a varint-typed value is written as."""
    t = field.type
    if t in (FD.TYPE_INT32, FD.TYPE_ENUM):
        return f"static_cast<std::uint64_t>(static_cast<std::int64_t>({v}))"
    if t == FD.TYPE_SINT32:
        return f"zigzag32({v})"
    if t == FD.TYPE_SINT64:
        return f"zigzag64({v})"
    if t == FD.TYPE_BOOL:
        return f"static_cast<std::uint64_t>({v} ? 1 : 0)"
    return f"static_cast<std::uint64_t>({v})"


class Generator:
    def __init__(self, request):
        self.request = request
        self.messages = collect(request.proto_file)
        local_files = set(request.file_to_generate)
        self.local = {n: m for n, m in self.messages.items() if m.file.name in local_files}
        self.holds = self.compute_holds()
        self.typed = self.compute_typed()

    def plain_float(self, field, msg):
        return (field.type in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE) and field.label != FD.LABEL_REPEATED
                and not has_presence(field, msg) and msg.full_name not in KEEP_NEGATIVE_ZERO)

    def compute_holds(self):
        holds = {n for n, m in self.messages.items() if any(self.plain_float(f, m) for f in m.proto.field)}
        changed = True
        while changed:
            changed = False
            for n, m in self.messages.items():
                if n in holds:
                    continue
                for f in m.proto.field:
                    if f.type == FD.TYPE_MESSAGE and not is_map(f, self.messages) and f.type_name in holds:
                        holds.add(n)
                        changed = True
                        break
        return holds

    def compute_typed(self):
        def supported(m):
            if m.proto.options.map_entry or m.proto.extension_range:
                return False
            return not any(f.type == FD.TYPE_GROUP or is_map(f, self.messages) for f in m.proto.field)

        typed = {n for n, m in self.local.items() if n in self.holds and supported(m)}
        changed = True
        while changed:
            changed = False
            for n in list(typed):
                m = self.messages[n]
                for f in m.proto.field:
                    if f.type == FD.TYPE_MESSAGE and f.type_name in self.holds and f.type_name not in typed:
                        typed.discard(n)
                        changed = True
                        break
        return typed

    def is_leaf(self, m):
        # Sized again in the write pass instead of through the list of sizes.
        return all(f.type != FD.TYPE_MESSAGE and f.label != FD.LABEL_REPEATED for f in m.proto.field)

    # ------------------------------------------------------------ emitters

    def emit_key(self, field, wire, out, indent):
        kb = key_bytes(field.number, wire)
        for i, b in enumerate(kb):
            out.append(f"{indent}p[{i}] = 0x{b:02x};")
        out.append(f"{indent}p += {len(kb)};")

    def scalar_size(self, field, v):
        if field.type in VARINT_TYPES:
            if field.type == FD.TYPE_BOOL:
                return "1"
            return f"varint_size({varint_value(field, v)})"
        if field.type in FIXED32_TYPES:
            return "4"
        if field.type in FIXED64_TYPES:
            return "8"
        return f"varint_size({v}.size()) + {v}.size()"  # string, bytes

    def scalar_write(self, field, v, out, indent):
        t = field.type
        if t == FD.TYPE_BOOL:
            out.append(f"{indent}*p++ = {v} ? 1 : 0;")
        elif t in VARINT_TYPES:
            out.append(f"{indent}p = put_varint(p, {varint_value(field, v)});")
        elif t in FIXED32_TYPES:
            out.append(f"{indent}p = put_fixed<4>(p, {v});")
        elif t in FIXED64_TYPES:
            out.append(f"{indent}p = put_fixed<8>(p, {v});")
        else:
            out.append(f"{indent}p = put_varint(p, {v}.size());")
            out.append(f"{indent}std::memcpy(p, {v}.data(), {v}.size());")
            out.append(f"{indent}p += {v}.size();")

    def wire_of(self, field):
        if field.type in VARINT_TYPES:
            return 0
        if field.type in FIXED64_TYPES:
            return 1
        if field.type in FIXED32_TYPES:
            return 5
        return 2

    def sub_size(self, field, v, size_out, indent):
        """Size pass of one nested message `v`; adds to n."""
        kl = len(key_bytes(field.number, 2))
        sub = self.messages[field.type_name]
        if field.type_name in self.typed:
            if self.is_leaf(sub):
                size_out.append(f"{indent}{{ const std::size_t k = size_{sub.ident}({v}); n += {kl} + varint_size(k) + k; }}")
            else:
                size_out.append(f"{indent}{{ const std::size_t at = s.size(); s.push_back(0);")
                size_out.append(f"{indent}  const std::size_t k = size_{sub.ident}({v}, s); s[at] = k;")
                size_out.append(f"{indent}  n += {kl} + varint_size(k) + k; }}")
        else:
            size_out.append(f"{indent}{{ const std::size_t k = {v}.ByteSizeLong(); n += {kl} + varint_size(k) + k; }}")

    def sub_write(self, field, v, out, indent):
        sub = self.messages[field.type_name]
        out.append(f"{indent}{{")
        inner = indent + "  "
        if field.type_name in self.typed:
            if self.is_leaf(sub):
                out.append(f"{inner}const std::size_t k = size_{sub.ident}({v});")
            else:
                out.append(f"{inner}const std::size_t k = *c++;")
            self.emit_key(field, 2, out, inner)
            out.append(f"{inner}p = put_varint(p, k);")
            if self.is_leaf(sub):
                out.append(f"{inner}p = write_{sub.ident}({v}, p);")
            else:
                out.append(f"{inner}p = write_{sub.ident}({v}, p, c);")
        else:
            out.append(f"{inner}const auto k = static_cast<std::size_t>({v}.GetCachedSize());")
            self.emit_key(field, 2, out, inner)
            out.append(f"{inner}p = put_varint(p, k);")
            out.append(f"{inner}p = {v}.SerializeWithCachedSizesToArray(p);")
        out.append(f"{indent}}}")

    def field_code(self, field, msg, size_out, write_out):
        a = accessor(field)
        kl = len(key_bytes(field.number, self.wire_of(field)))
        ind = "  "
        if field.type == FD.TYPE_MESSAGE:
            if field.label == FD.LABEL_REPEATED:
                size_out.append(f"{ind}for (const auto& v : m.{a}()) {{")
                self.sub_size(field, "v", size_out, ind + "  ")
                size_out.append(f"{ind}}}")
                write_out.append(f"{ind}for (const auto& v : m.{a}()) {{")
                self.sub_write(field, "v", write_out, ind + "  ")
                write_out.append(f"{ind}}}")
            else:
                size_out.append(f"{ind}if (m.has_{a}()) {{")
                self.sub_size(field, f"m.{a}()", size_out, ind + "  ")
                size_out.append(f"{ind}}}")
                write_out.append(f"{ind}if (m.has_{a}()) {{")
                self.sub_write(field, f"m.{a}()", write_out, ind + "  ")
                write_out.append(f"{ind}}}")
            return

        if field.label == FD.LABEL_REPEATED:
            if packed(field, msg):
                pk = len(key_bytes(field.number, 2))
                if field.type in VARINT_TYPES and field.type != FD.TYPE_BOOL:
                    size_out.append(f"{ind}if (!m.{a}().empty()) {{")
                    size_out.append(f"{ind}  std::size_t k = 0;")
                    size_out.append(f"{ind}  for (const auto v : m.{a}()) k += varint_size({varint_value(field, 'v')});")
                    size_out.append(f"{ind}  s.push_back(k);")
                    size_out.append(f"{ind}  n += {pk} + varint_size(k) + k;")
                    size_out.append(f"{ind}}}")
                    write_out.append(f"{ind}if (!m.{a}().empty()) {{")
                    write_out.append(f"{ind}  const std::size_t k = *c++;")
                    self.emit_key(field, 2, write_out, ind + "  ")
                    write_out.append(f"{ind}  p = put_varint(p, k);")
                    write_out.append(f"{ind}  for (const auto v : m.{a}()) p = put_varint(p, {varint_value(field, 'v')});")
                    write_out.append(f"{ind}}}")
                else:
                    width = 1 if field.type == FD.TYPE_BOOL else 4 if field.type in FIXED32_TYPES else 8
                    size_out.append(f"{ind}if (const std::size_t k = static_cast<std::size_t>(m.{a}_size()) * {width}; k != 0) {{")
                    size_out.append(f"{ind}  n += {pk} + varint_size(k) + k;")
                    size_out.append(f"{ind}}}")
                    write_out.append(f"{ind}if (const std::size_t k = static_cast<std::size_t>(m.{a}_size()) * {width}; k != 0) {{")
                    self.emit_key(field, 2, write_out, ind + "  ")
                    write_out.append(f"{ind}  p = put_varint(p, k);")
                    if field.type == FD.TYPE_BOOL:
                        write_out.append(f"{ind}  for (const bool v : m.{a}()) *p++ = v ? 1 : 0;")
                    else:
                        # Little-endian host (checked below): the values' memory image is their encoding.
                        write_out.append(f"{ind}  std::memcpy(p, m.{a}().data(), k);")
                        write_out.append(f"{ind}  p += k;")
                    write_out.append(f"{ind}}}")
                return
            size_out.append(f"{ind}for (const auto& v : m.{a}()) n += {kl} + {self.scalar_size(field, 'v')};")
            write_out.append(f"{ind}for (const auto& v : m.{a}()) {{")
            self.emit_key(field, self.wire_of(field), write_out, ind + "  ")
            self.scalar_write(field, "v", write_out, ind + "  ")
            write_out.append(f"{ind}}}")
            return

        if has_presence(field, msg):
            cond = f"m.has_{a}()"
        elif field.type in (FD.TYPE_STRING, FD.TYPE_BYTES):
            cond = "!v.empty()"
        elif field.type in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
            cond = "v != 0"  # true for neither 0.0 nor -0.0; NaN is written
        elif field.type == FD.TYPE_BOOL:
            cond = "v"
        else:
            cond = "v != 0"
        ref = "const auto&" if field.type in (FD.TYPE_STRING, FD.TYPE_BYTES) else "const auto"
        size_out.append(f"{ind}if ({ref} v = m.{a}(); {cond}) n += {kl} + {self.scalar_size(field, 'v')};")
        write_out.append(f"{ind}if ({ref} v = m.{a}(); {cond}) {{")
        self.emit_key(field, self.wire_of(field), write_out, ind + "  ")
        self.scalar_write(field, "v", write_out, ind + "  ")
        write_out.append(f"{ind}}}")

    def generate(self, table):
        out = []
        out.append("// Generated by cmake/protoc-gen-encoders.py. Do not edit.")
        out.append("#include <bit>")
        out.append("#include <cstddef>")
        out.append("#include <cstdint>")
        out.append("#include <cstring>")
        out.append("#include <typeinfo>")
        out.append("#include <vector>")
        out.append("")
        out.append("#include <google/protobuf/wire_format.h>")
        out.append("")
        out.append('#include "tev_network/encoder_table.hpp"')
        for name in self.request.file_to_generate:
            out.append(f'#include "{name[:-len(".proto")]}.pb.h"')
        out.append("")
        out.append("static_assert(std::endian::native == std::endian::little, \"fixed-width fields are copied as they lie in memory\");")
        out.append("")
        out.append("namespace {")
        out.append("")
        out.append("using Sizes = std::vector<std::size_t>;")
        out.append("")
        out.append("inline std::size_t varint_size(std::uint64_t v) {")
        out.append("  return static_cast<std::size_t>((std::bit_width(v | 1) * 9 + 64) / 64);")
        out.append("}")
        out.append("inline std::uint64_t zigzag32(std::int32_t v) {")
        out.append("  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);")
        out.append("}")
        out.append("inline std::uint64_t zigzag64(std::int64_t v) {")
        out.append("  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);")
        out.append("}")
        out.append("inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {")
        out.append("  while (v >= 0x80) {")
        out.append("    *p++ = static_cast<std::uint8_t>(v | 0x80);")
        out.append("    v >>= 7;")
        out.append("  }")
        out.append("  *p++ = static_cast<std::uint8_t>(v);")
        out.append("  return p;")
        out.append("}")
        out.append("template <std::size_t W, typename T>")
        out.append("inline std::uint8_t* put_fixed(std::uint8_t* p, T v) {")
        out.append("  static_assert(sizeof(T) == W);")
        out.append("  std::memcpy(p, &v, W);")
        out.append("  return p + W;")
        out.append("}")
        out.append("// Whether a message carries unknown fields is one bit of its metadata; the")
        out.append("// public way to ask goes through reflection, a call per message. A member")
        out.append("// pointer named through a derived class reads the bit inline.")
        out.append("struct MetadataOf : ::google::protobuf::Message {")
        out.append("  static constexpr auto kMember = &MetadataOf::_internal_metadata_;")
        out.append("};")
        out.append("const ::google::protobuf::UnknownFieldSet kNoUnknownFields;")
        out.append("template <typename M>")
        out.append("inline const ::google::protobuf::UnknownFieldSet& unknown_of(const M& m) {")
        out.append("  if (!(m.*MetadataOf::kMember).have_unknown_fields()) [[likely]] return kNoUnknownFields;")
        out.append("  return M::GetReflection()->GetUnknownFields(m);")
        out.append("}")
        out.append("inline std::size_t unknown_size(const ::google::protobuf::UnknownFieldSet& u) {")
        out.append("  return u.empty() ? 0 : ::google::protobuf::internal::WireFormat::ComputeUnknownFieldsSize(u);")
        out.append("}")
        out.append("inline std::uint8_t* put_unknown(std::uint8_t* p, const ::google::protobuf::UnknownFieldSet& u) {")
        out.append("  return u.empty() ? p : ::google::protobuf::internal::WireFormat::SerializeUnknownFieldsToArray(u, p);")
        out.append("}")
        out.append("")

        order = sorted(self.typed)
        for n in order:
            m = self.messages[n]
            if self.is_leaf(m):
                out.append(f"inline std::size_t size_{m.ident}(const {m.cpp_name}& m);")
                out.append(f"inline std::uint8_t* write_{m.ident}(const {m.cpp_name}& m, std::uint8_t* p);")
            else:
                out.append(f"std::size_t size_{m.ident}(const {m.cpp_name}& m, Sizes& s);")
                out.append(f"std::uint8_t* write_{m.ident}(const {m.cpp_name}& m, std::uint8_t* p, const std::size_t*& c);")
        out.append("")
        for n in order:
            m = self.messages[n]
            leaf = self.is_leaf(m)
            size_out, write_out = [], []
            for f in sorted(m.proto.field, key=lambda f: f.number):
                self.field_code(f, m, size_out, write_out)
            # Leaf types are the elements of the long lists (points): inlined into
            # the loops that walk them, sized twice without a call.
            inline = "[[gnu::always_inline]] inline " if leaf else ""
            sig_s = f"{inline}std::size_t size_{m.ident}(const {m.cpp_name}& m{'' if leaf else ', Sizes& s'})"
            sig_w = (f"{inline}std::uint8_t* write_{m.ident}(const {m.cpp_name}& m, std::uint8_t* p"
                     f"{'' if leaf else ', const std::size_t*& c'})")
            out.append(f"{sig_s} {{")
            out.append("  std::size_t n = 0;")
            out.extend(size_out)
            out.append("  n += unknown_size(unknown_of(m));")
            out.append("  return n;")
            out.append("}")
            out.append("")
            out.append(f"{sig_w} {{")
            out.extend(write_out)
            out.append("  return put_unknown(p, unknown_of(m));")
            out.append("}")
            out.append("")
            # Entry points of the table.
            out.append(f"const ::google::protobuf::Message& entry_prototype_{m.ident}() {{ return {m.cpp_name}::default_instance(); }}")
            out.append(f"std::size_t entry_size_{m.ident}(const ::google::protobuf::Message& m, Sizes& s) {{")
            if leaf:
                out.append(f"  (void)s;")
                out.append(f"  return size_{m.ident}(static_cast<const {m.cpp_name}&>(m));")
            else:
                out.append(f"  return size_{m.ident}(static_cast<const {m.cpp_name}&>(m), s);")
            out.append("}")
            out.append(f"std::uint8_t* entry_write_{m.ident}(const ::google::protobuf::Message& m, std::uint8_t* p, const std::size_t*& c) {{")
            if leaf:
                out.append(f"  (void)c;")
                out.append(f"  return write_{m.ident}(static_cast<const {m.cpp_name}&>(m), p);")
            else:
                out.append(f"  return write_{m.ident}(static_cast<const {m.cpp_name}&>(m), p, c);")
            out.append("}")
            out.append("")
        out.append("const ::tev_network::encoders::Entry kEntries[] = {")
        for n in order:
            m = self.messages[n]
            out.append(f"    {{&typeid({m.cpp_name}), &entry_prototype_{m.ident}, &entry_size_{m.ident}, &entry_write_{m.ident}}},")
        if not order:
            out.append("    {nullptr, nullptr, nullptr, nullptr},")
        out.append("};")
        out.append("")
        out.append("} // namespace")
        out.append("")
        out.append(f"const ::tev_network::encoders::Table& {table}() {{")
        count = "std::size(kEntries)" if order else "0"
        out.append(f"  static const ::tev_network::encoders::Table table{{kEntries, {count}}};")
        out.append("  return table;")
        out.append("}")
        return "\n".join(out) + "\n"


def main():
    request = plugin_pb2.CodeGeneratorRequest.FromString(sys.stdin.buffer.read())
    response = plugin_pb2.CodeGeneratorResponse()
    response.supported_features = plugin_pb2.CodeGeneratorResponse.FEATURE_PROTO3_OPTIONAL
    params = dict(p.split("=", 1) for p in request.parameter.split(",") if "=" in p)
    table = params.get("table")
    if not table:
        response.error = "the parameter table=<function name> is missing"
    else:
        f = response.file.add()
        f.name = f"{table}.cc"
        f.content = Generator(request).generate(table)
    sys.stdout.buffer.write(response.SerializeToString())


if __name__ == "__main__":
    main()
