// The error of the system call that just failed, as a value.
#pragma once

#include <cerrno>
#include <system_error>

namespace velmor::platform {

inline std::error_code lastSystemError() {
    return {errno, std::system_category()};
}

}  // namespace velmor::platform
