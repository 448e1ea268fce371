// Windows' own view of an image's signature: WinVerifyTrust, the
// Authenticode policy on the signer's chain, and the RFC 3161 time stamp.
// wintrust.dll and crypt32.dll are not KnownDLLs, so they are loaded from
// System32 alone at run time (see signature_check.cpp); the rule and the
// words are in signature_verdict.h.
#pragma once

#include <string>

#include "signature_verdict.h"

namespace smoke {

// Reads the file only; changes nothing on the machine.
signature::Facts check_signature(const std::wstring& path);

}  // namespace smoke
