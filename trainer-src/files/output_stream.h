#pragma once
// A std::ostream over an atomic_output, for writers that format with
// streams. A failed write sets the stream's badbit; the reason stays with
// the atomic_output.

#include "files/atomic_output.h"

#include <ostream>
#include <streambuf>

class output_streambuf : public std::streambuf {
public:
    explicit output_streambuf(atomic_output & out) : out_(out) { setp(buf_, buf_ + sizeof(buf_)); }
    ~output_streambuf() override { sync(); }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        const size_t n = (size_t) (pptr() - pbase());
        setp(buf_, buf_ + sizeof(buf_));
        return ok_ = ok_ && out_.write(buf_, n);
    }

    atomic_output & out_;
    char buf_[1 << 16];
    bool ok_ = true;
};
