/* SPDX-License-Identifier: MIT */
// An argument vector from fuzz input: the program's name, then the input's
// bytes as words, each ended by a zero byte (the bytes after the last zero
// are a last word when there are any), at most max_words in all.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class fuzz_argv {
public:
    fuzz_argv(const char* program, const uint8_t* data, size_t size, size_t max_words) : words_{program}
    {
        std::string word;
        for (size_t i = 0; i < size && words_.size() < max_words; i++) {
            if (data[i] == 0) {
                words_.push_back(word);
                word.clear();
            } else {
                word.push_back(static_cast<char>(data[i]));
            }
        }
        if (!word.empty() && words_.size() < max_words)
            words_.push_back(word);
        for (const std::string& w : words_)
            argv_.push_back(w.c_str());
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    const char** argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<const char*> argv_; // null-terminated
};
