/*
 * Splits ids of the form "a.b.c.d", with an optional "~q" at the end, in one left-to-right scan
 * without backtracking. Validation, field extraction and root lookup all go through that scan and
 * differ only in the outputs they ask for, so they accept exactly the same ids. Outputs are
 * written only after the whole id has matched, so a rejected id leaves the caller's values as they
 * were.
 */
#include "verdan/verdan_id.h"

#include <array>
#include <cctype>

namespace nuvl::Verdan {

namespace {

constexpr std::size_t MAX_ID_LENGTH = 200;

bool IsFieldChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // The range test keeps bytes above ASCII out whatever the locale says of them; the unsigned
    // cast matters because isalnum is undefined for negative values.
    return (u < 0x80 && std::isalnum(u) != 0) || c == '_' || c == '-';
}

bool IsShortIdChar(char c)
{
    return IsFieldChar(c) || c == '+' || c == ';';
}

// The one parser behind every id check: a measurement id names a file, so anything it accepts
// must be safe as a file name ("/", "..", NUL and the like never pass).
bool Parse(const std::string& id, VerdanId::Fields* fields, std::size_t* rootLength)
{
    if (id.empty() || id.size() > MAX_ID_LENGTH) {
        return false;
    }
    std::array<std::string, 5> parts;
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t begin = pos;
        while (pos < id.size() && IsFieldChar(id[pos])) {
            ++pos;
        }
        if (pos == begin || pos >= id.size() || id[pos] != '.') {
            return false;
        }
        parts[static_cast<std::size_t>(i)] = id.substr(begin, pos - begin);
        ++pos;
    }
    // The root keeps its trailing dot: "a.b.c.d~q" gives 6, the length of "a.b.c.".
    const std::size_t root = pos;
    const std::size_t shortBegin = pos;
    while (pos < id.size() && IsShortIdChar(id[pos])) {
        ++pos;
    }
    if (pos == shortBegin) {
        return false;
    }
    parts[3] = id.substr(shortBegin, pos - shortBegin);
    if (pos < id.size()) {
        if (id[pos] != '~') {
            return false;
        }
        ++pos;
        const std::size_t begin = pos;
        while (pos < id.size() && IsFieldChar(id[pos])) {
            ++pos;
        }
        // Refuses an empty qualifier ("a.b.c.d~") and anything after it, such as a second "~".
        if (pos == begin || pos != id.size()) {
            return false;
        }
        parts[4] = id.substr(begin);
    }
    if (fields != nullptr) {
        fields->first = std::move(parts[0]);
        fields->second = std::move(parts[1]);
        fields->third = std::move(parts[2]);
        fields->shortId = std::move(parts[3]);
        // Without a "~" this part is empty, which clears a qualifier left in a reused Fields.
        fields->qualifier = std::move(parts[4]);
    }
    if (rootLength != nullptr) {
        *rootLength = root;
    }
    return true;
}

}  // namespace

nuv::kelm::StatusCode VerdanId::ValidateDeviceIdAndExtractFields(const std::string& id, Fields& fields)
{
    return Parse(id, &fields, nullptr) ? nuv::kelm::Code::OK : nuv::kelm::Code::INVALID_ID;
}

nuv::kelm::StatusCode VerdanId::GetRootVerdanId(const std::string& id, std::string& rootId)
{
    std::size_t rootLength = 0;
    if (!Parse(id, nullptr, &rootLength)) {
        return nuv::kelm::Code::INVALID_ID;
    }
    rootId = id.substr(0, rootLength);
    return nuv::kelm::Code::OK;
}

bool VerdanId::IsValid(const std::string& id)
{
    return Parse(id, nullptr, nullptr);
}

}  // namespace nuvl::Verdan
