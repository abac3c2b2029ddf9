#pragma once
// Descriptors that never outlive an exec of the program. The program replaces itself after an
// update (execv); whatever it holds open without close-on-exec would live on in the new image
// (a listening port the new receiver then cannot bind). The program's own code asks for the
// flag when it opens a descriptor; this covers what libraries open out of its reach.

#include <type_traits>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace mirelo::platform {

// Marks close-on-exec every descriptor from `first` on. Meant for the moment right before the
// program execs itself, for descriptors that code outside the program opened without the flag.
void mark_all_close_on_exec(int first = 3);

// The descriptors of this process that are open without close-on-exec, each with the open
// file it refers to, so that a number closed and handed out again counts as new.
struct InheritableDescriptor {
    int fd;
    dev_t device;
    ino_t inode;

    friend bool operator==(const InheritableDescriptor&, const InheritableDescriptor&) = default;
};
std::vector<InheritableDescriptor> inheritable_descriptors();

// Marks close-on-exec each descriptor open without the flag that is not among `before`.
void mark_close_on_exec_since(const std::vector<InheritableDescriptor>& before);

// Runs `open` and marks close-on-exec every descriptor it left open without the flag: for a
// library that opens descriptors inside one of its calls and offers no way to ask for the
// flag (curl's wake-up socket pair, Avahi's wake-up pipe). A descriptor another thread opens
// in that moment is marked too, as the program wants of every descriptor of its own.
template <class F>
std::invoke_result_t<F&> close_on_exec_after(F&& open) {
    struct Mark {
        std::vector<InheritableDescriptor> before = inheritable_descriptors();
        ~Mark() { mark_close_on_exec_since(before); }
    } mark;
    return std::forward<F>(open)();
}

}  // namespace mirelo::platform
