#pragma once
// The text of a reply, in pages of its own beyond a small size.
#include <cstddef>
#include <string_view>

namespace nuv::kelm::ipc {

// The text of a reply. Beyond a small size it lives in pages of its own, which grow by remapping
// instead of by copying: a large answer's text is never held twice while it is written, and its
// pages go back to the system as soon as it is dropped.
class ReplyText {
public:
    ReplyText() = default;
    explicit ReplyText(std::string_view text);
    ReplyText(ReplyText&& other) noexcept;
    ReplyText& operator=(ReplyText&& other) noexcept;
    ReplyText(const ReplyText&) = delete;
    ReplyText& operator=(const ReplyText&) = delete;
    ~ReplyText();

    void Append(char c)
    {
        if (size == capacity) {
            Grow(size + 1);
        }
        data[size++] = c;
    }
    void Append(const char* bytes, std::size_t count);
    void Append(std::string_view text) { Append(text.data(), text.size()); }
    std::string_view Text() const { return {data, size}; }
    // Whether the text lives in pages of its own, which it leaves to the next large reply.
    bool Mapped() const { return mapped; }

private:
    void Grow(std::size_t needed);
    void Free() noexcept;

    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    bool mapped = false;
};

// Unmaps the pages kept from the last large reply for the next one, but for its first keep bytes.
void DropSpareReply(std::size_t keep = 0) noexcept;

}  // namespace nuv::kelm::ipc
