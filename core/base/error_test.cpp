/*
 * Checks that building, wrapping and formatting errors keeps both the readable text and the
 * identity of each cause. Most cases build a small chain with errorf and then query it from the
 * outermost error, so the formatter and the chain walkers are tested together.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

namespace nv {
namespace {

const Error ErrSentinel = makeError("session policy rejected");

TEST(Error, WrapKeepsCausesAndIdentity) {
  // A separate node with the sentinel's exact text, so a match by text would show up below.
  Error same_text = makeError("session policy rejected");
  Error inner = errorf("bad capsule: %w", {ErrSentinel});
  Error outer = errorf("dial %v: %w", {"h3", inner});
  EXPECT_EQ(errorText(outer), "dial h3: bad capsule: session policy rejected");
  EXPECT_TRUE(is(outer, ErrSentinel));
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(outer, same_text)) << "matching is by identity, never by text";
  EXPECT_FALSE(is(nullptr, ErrSentinel));
  EXPECT_TRUE(is(nullptr, nullptr));
}

TEST(Error, SeveralWrappedCausesAreSearchedInOrder) {
  Error a = withStatus(503, makeError("unavailable"));
  Error b = withStatus(401, makeError("unauthorized"));
  Error both = errorf("%w; %w", {a, b});
  EXPECT_EQ(errorText(both), "unavailable; unauthorized");
  EXPECT_TRUE(is(both, b));
  // The walk is depth first in argument order, so 503 from the first cause hides 401 from the
  // second.
  EXPECT_EQ(httpStatus(both), 503);
  EXPECT_EQ(httpStatus(b), 401);
  EXPECT_EQ(httpStatus(makeError("x")), std::nullopt);
}

TEST(Error, FormatVerbs) {
  EXPECT_EQ(errorText(errorf("%d%% of %s", {50, "x"})), "50% of x");
  EXPECT_EQ(errorText(errorf("name %q", {"a\"b\n\x01"})), "name \"a\\\"b\\n\\x01\"");
  EXPECT_EQ(errorText(errorf("missing %v")), "missing %!v(MISSING)");
  EXPECT_EQ(errorText(errorf("nil %w", {Error()})), "nil <nil>");
  // A null error still prints as text but adds no cause, so chain walks never meet a null entry
  // from it.
  EXPECT_TRUE(errorf("nil %w", {Error()})->causes.empty());
}

TEST(Error, QuoteKeepsPrintableUnicodeAndEscapesInvalidBytes) {
  EXPECT_EQ(quote("Франция"), "\"Франция\"");
  EXPECT_EQ(quote(std::string("\xff\xfe", 2)), "\"\\xff\\xfe\"");
  EXPECT_EQ(quote("\t\x7f"), "\"\\t\\x7f\"");
}

TEST(Error, KindsAndCodes) {
  EXPECT_TRUE(hasKind(errorf("read: %w", {ErrDeadlineExceeded}), kindTimeout));
  EXPECT_TRUE(hasKind(ErrCanceled, kindCanceled));
  Error e = makeError(std::make_error_code(std::errc::connection_refused), "dial");
  EXPECT_EQ(e->code, std::errc::connection_refused);
  // rfind with position 0 is a prefix test; the message after it depends on the platform.
  EXPECT_EQ(errorText(e).rfind("dial: ", 0), 0u);
}

}  // namespace
}  // namespace nv
