// A byte buffer of fixed capacity held inline, with the parts of std::vector's interface that
// the logs' readers use. A logged transfer or firmware event then costs no heap allocation, and
// a log whose storage has grown once reuses it.
//
// Growing past the capacity is a fault of whoever fills the buffer: it throws std::length_error
// instead of writing past the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <stdexcept>
#include <vector>

namespace sim {

template <size_t N>
class InlineBytes {
    static_assert(N > 0 && N <= 0xFFFF, "the size is kept in 16 bits");

public:
    using value_type = uint8_t;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = uint8_t&;
    using const_reference = const uint8_t&;
    using pointer = uint8_t*;
    using const_pointer = const uint8_t*;
    using iterator = uint8_t*;
    using const_iterator = const uint8_t*;

    static constexpr size_t kCapacity = N;

    // Leaves the storage as it is: a value-initialized buffer is not zeroed in full first.
    InlineBytes() {}
    InlineBytes(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    explicit InlineBytes(size_t count, uint8_t value = 0) { assign(count, value); }
    explicit InlineBytes(std::span<const uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    template <std::input_iterator It>
    InlineBytes(It first, It last) {
        assign(first, last);
    }
    // Only the bytes in use are copied.
    InlineBytes(const InlineBytes& other) : size_(other.size_) { std::copy_n(other.bytes_, size_, bytes_); }
    InlineBytes& operator=(const InlineBytes& other) {
        size_ = other.size_;
        std::copy_n(other.bytes_, size_, bytes_);
        return *this;
    }
    InlineBytes& operator=(std::initializer_list<uint8_t> bytes) {
        assign(bytes.begin(), bytes.end());
        return *this;
    }
    InlineBytes& operator=(std::span<const uint8_t> bytes) {
        assign(bytes.begin(), bytes.end());
        return *this;
    }

    static constexpr size_t capacity() { return N; }
    static constexpr size_t max_size() { return N; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    iterator begin() { return bytes_; }
    iterator end() { return bytes_ + size_; }
    const_iterator begin() const { return bytes_; }
    const_iterator end() const { return bytes_ + size_; }
    const_iterator cbegin() const { return bytes_; }
    const_iterator cend() const { return bytes_ + size_; }
    uint8_t& operator[](size_t i) { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const { return bytes_[i]; }
    uint8_t& at(size_t i) { return i < size_ ? bytes_[i] : throw std::out_of_range("InlineBytes::at"); }
    const uint8_t& at(size_t i) const { return i < size_ ? bytes_[i] : throw std::out_of_range("InlineBytes::at"); }
    uint8_t& front() { return bytes_[0]; }
    const uint8_t& front() const { return bytes_[0]; }
    uint8_t& back() { return bytes_[size_ - 1]; }
    const uint8_t& back() const { return bytes_[size_ - 1]; }

    void clear() { size_ = 0; }
    void resize(size_t count, uint8_t value = 0) {
        Check(count);
        if (count > size_) std::fill(bytes_ + size_, bytes_ + count, value);
        size_ = static_cast<uint16_t>(count);
    }
    void assign(size_t count, uint8_t value) {
        Check(count);
        std::fill_n(bytes_, count, value);
        size_ = static_cast<uint16_t>(count);
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        size_ = 0;
        for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
    }
    void assign(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
    void push_back(uint8_t value) {
        Check(size_ + 1);
        bytes_[size_++] = value;
    }
    void pop_back() { --size_; }
    // Appends [first, last) at the end (the only insertion the readers need).
    template <std::input_iterator It>
    iterator insert(const_iterator at, It first, It last) {
        if (at != end()) throw std::logic_error("InlineBytes::insert: only at the end");
        const size_t from = size_;
        for (; first != last; ++first) push_back(static_cast<uint8_t>(*first));
        return bytes_ + from;
    }

    operator std::span<const uint8_t>() const { return {bytes_, size_}; }
    std::vector<uint8_t> ToVector() const { return {begin(), end()}; }

    template <size_t M>
    bool operator==(const InlineBytes<M>& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }
    bool operator==(const std::vector<uint8_t>& other) const {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    static void Check(size_t count) {
        if (count > N) throw std::length_error("InlineBytes: more bytes than the buffer holds");
    }

    uint16_t size_ = 0;
    uint8_t bytes_[N];
};

}  // namespace sim
