#include "launcher/internal/portvane/gateway_fixture_test.hpp"
