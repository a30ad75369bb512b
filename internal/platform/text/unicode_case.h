// The simple (one-to-one) case mappings of the Unicode Character Database, from the generated
// table (tools/gen_unicode_print.py). Code points without a mapping map to themselves.
//
//   platform::SimpleLower(U'Ж')           // U'ж'
//   platform::SimpleUpper(U'ſ')           // U'S'
//   platform::SimpleUpper(platform::SimpleLower(U'K'))  // the Kelvin sign folds with 'K'
#pragma once

namespace platform {

char32_t SimpleLower(char32_t r);
char32_t SimpleUpper(char32_t r);

}  // namespace platform
