// The development service's terms and the check of a user's signature.
//
//   auto sig = devsvc::CheckSignature(body, devsvc::Sha256Hex(devsvc::SampleTerms()));
//   if (!sig) answer(400, sig.error().text);   // shown on the user's page after "Ошибка: "
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/base/result.h"

namespace devsvc {

// A short sample of terms in Russian, in the page's plain-text form with "#" headings.
const std::string& SampleTerms();

// Lower-case hexadecimal SHA-256 of s.
std::string Sha256Hex(std::string_view s);

struct Signature {
  std::string name;
  std::string phone;
  bool grey = false;  // the user asked for extra free apps of other developers
};

// Reads the page's signature object ("name", "phone", "text_sha256", "accepted_terms", "grey")
// and refuses it, with a reason in Russian, unless the terms were accepted, the name and the
// phone are filled in and the digest is that of the terms the user was shown.
platform::Result<Signature> CheckSignature(std::string_view body, std::string_view digest);

}  // namespace devsvc
