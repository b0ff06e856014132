#pragma once
// Where qor-chat's own messages go. The backend logs many lines to standard
// error (every model load, every adapter change); unless asked for, those go
// to /dev/null while our messages keep the original standard error.

#include <cstdio>

class MessageStream {
public:
    explicit MessageStream(bool silence_backend);
    ~MessageStream();
    MessageStream(const MessageStream &) = delete;
    MessageStream & operator=(const MessageStream &) = delete;

    FILE * file() const { return file_; }
    int    fd() const;

private:
    FILE * file_  = stderr;
    int    saved_ = -1; // the original standard error while it is silenced
};
