#include "graph/reply_writer.h"

#include <memory>
#include <string>

namespace nuv::kelm::ipc {

namespace {

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

// The serializer's output, for what it writes itself (numbers, escaped strings).
class ReplyOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ReplyOutput(ReplyText& text) : text(text) {}
    void write_character(char c) override { text.Append(c); }
    void write_characters(const char* bytes, std::size_t count) override { text.Append(bytes, count); }

private:
    ReplyText& text;
};

// Printable ASCII other than a quote or a backslash: text that the serializer would copy as it is,
// after checking and escaping it byte by byte. Keys and time stamps of an answer are all such.
bool Plain(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

void WriteString(const std::string& value, Serializer& serializer, ReplyText& text)
{
    if (Plain(value)) {
        text.Append('"');
        text.Append(value);
        text.Append('"');
    } else {
        serializer.dump(nlohmann::json(value), false, false, 0);
    }
}

// The text of dump(), written while the document is taken apart: each element of an array and
// each member of an object is dropped once written, while its blocks are still in the cache; a
// large answer far outgrows the cache, and dropping it afterwards would fetch all of it again.
void DumpReleasing(nlohmann::json& value, Serializer& serializer, ReplyText& text)
{
    if (value.is_array() && !value.empty()) {
        auto& elements = value.get_ref<nlohmann::json::array_t&>();
        text.Append('[');
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (i != 0) {
                text.Append(',');
            }
            DumpReleasing(elements[i], serializer, text);
            elements[i] = nullptr;
        }
        text.Append(']');
    } else if (value.is_object() && !value.empty()) {
        auto& members = value.get_ref<nlohmann::json::object_t&>();
        text.Append('{');
        for (auto member = members.begin(); member != members.end(); ++member) {
            if (member != members.begin()) {
                text.Append(',');
            }
            WriteString(member->first, serializer, text);
            text.Append(':');
            DumpReleasing(member->second, serializer, text);
            member->second = nullptr;
        }
        text.Append('}');
    } else if (value.is_string()) {
        WriteString(value.get_ref<const std::string&>(), serializer, text);
    } else {
        serializer.dump(value, false, false, 0);
    }
}

}  // namespace

ReplyText WriteReply(nlohmann::json& document)
{
    ReplyText text;
    Serializer serializer(std::make_shared<ReplyOutput>(text), ' ', nlohmann::json::error_handler_t::strict);
    DumpReleasing(document, serializer, text);
    return text;
}

}  // namespace nuv::kelm::ipc
