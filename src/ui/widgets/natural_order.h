#pragma once
// Natural order of names ("file2" before "file10"), case-insensitive, as a byte key that sorts
// with a plain comparison: computing the key once per row keeps sorting 100,000 rows cheap.
#include <string>

#include <QStringView>

namespace zuvex {

// Key of the lower-cased text: runs of ASCII digits compare by value, everything else by code
// point; names equal by value ("a01", "a1") are then ordered by their lower-cased code points.
std::string natural_key(QStringView text);

}  // namespace zuvex
