// Windows path rules as pure string functions, for formats and checks that follow
// Windows semantics whatever the host platform: "\" and "/" both separate, drive letters
// and UNC shares form the volume, and names compare without regard to case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace lumrik::base::winpath {

inline constexpr char kSeparator = '\\';

bool IsSeparator(char c);

// Length of the leading volume: "C:", "\\host\share", "\\?\C:", "\\.\UNC\host\share".
std::size_t VolumeNameLen(std::string_view path);
std::string_view VolumeName(std::string_view path);

// Shortest equivalent path by lexical processing: one "\" between elements, no "."
// elements, ".." resolved against the preceding element, "\" after the volume kept,
// "." for an empty result. Forward slashes become "\".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "\" and cleans the result. After a bare drive ("C:")
// no separator is added, so the path stays drive-relative as on Windows.
std::string Join(std::initializer_list<std::string_view> elements);
std::string Join(const std::vector<std::string>& elements);

// True for "C:\x" and any UNC path; "C:x" and "\x" are relative on Windows.
bool IsAbs(std::string_view path);

// The relative path from base to target, comparing volumes and elements without regard
// to case. Fails when no relative path exists (different volumes, one rooted and one
// not, or base reaching above a ".." of target).
Result<std::string> Rel(std::string_view base, std::string_view target);

// Case-insensitive equality of two names (simple Unicode case folding, as Windows file
// names compare). Invalid UTF-8 compares byte for byte.
bool EqualFold(std::string_view a, std::string_view b);

// The same path by Windows rules: equal after Clean, without regard to case.
bool SamePath(std::string_view a, std::string_view b);

// True when candidate is parent itself or lies inside it, by whole elements.
bool SameOrChild(std::string_view parent, std::string_view candidate);

// The elements after the volume, without separators and empty elements.
std::vector<std::string> Split(std::string_view path);

// Last element of the path ("." for an empty path, "\" for a bare root).
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);

}  // namespace lumrik::base::winpath
