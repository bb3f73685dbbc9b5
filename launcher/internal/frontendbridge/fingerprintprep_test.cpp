#include "launcher/internal/frontendbridge/fingerprintprep.hpp"

#include <gtest/gtest.h>

namespace lumrik::frontendbridge {
namespace {}  // namespace
}  // namespace lumrik::frontendbridge
