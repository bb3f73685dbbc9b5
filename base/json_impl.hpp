// Template definitions of base/json.hpp.
#pragma once
