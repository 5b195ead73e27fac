// repr() of a float as Python writes it: the one writer of float text, for the JSON and log
// texts of records, the printed lists of the flux tasks and the texts of range errors.
#pragma once

#include <string>

namespace tessivar::text {

// repr(float): the shortest digits that read back to v; fixed notation (with ".0" for whole
// numbers) for decimal exponents from -4 to 15, otherwise d.ddde±XX; "nan", "inf", "-inf".
void append_float_repr(std::string& out, double v);

// The same text written at w, which has room for kFloatReprMax characters; returns its end.
inline constexpr int kFloatReprMax = 32;
char* write_float_repr(char* w, double v);

}  // namespace tessivar::text
