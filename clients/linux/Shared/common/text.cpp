/*
 * Trims by whole code points: two indexes close in on the text's UTF-16 form, and the span left
 * between them goes back to UTF-8.
 */
#include "clients/linux/Shared/common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace nv::app {

std::string trimWhitespace(const std::string& in) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(in);
  int32_t start = 0, end = u.length();
  while (start < end && u_isUWhiteSpace(u.char32At(start))) start = u.moveIndex32(start, 1);
  // Text of only white space already has start equal to end here and gives an empty result.
  while (end > start) {
    int32_t prev = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(prev))) break;
    end = prev;
  }
  std::string out;
  u.tempSubStringBetween(start, end).toUTF8String(out);
  return out;
}

}  // namespace nv::app
