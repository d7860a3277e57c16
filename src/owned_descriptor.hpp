// A file descriptor that closes with its owner.
#pragma once

#include <unistd.h>

class owned_descriptor {
public:
    explicit owned_descriptor(int opened) : descriptor{opened} {}
    ~owned_descriptor() {
        if (descriptor >= 0) {
            (void)::close(descriptor);  // read, polled or written without a cache: nothing to lose
        }
    }
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;

    [[nodiscard]] int get() const { return descriptor; }

private:
    int descriptor;
};
