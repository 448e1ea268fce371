// Windows' own view of an image's signature: WinVerifyTrust, the
// Authenticode policy on the signer's chain, and the RFC 3161 time stamp.
// wintrust.dll and crypt32.dll are not KnownDLLs, so they are loaded from
// System32 alone at run time (see signature_check.cpp); the rule and the
// words are in signature_verdict.h.
#pragma once

#include <string>
#include <vector>

#include "module_rule.h"
#include "signature_verdict.h"

namespace smoke {

// Reads the file only; changes nothing on the machine.
signature::Facts check_signature(const std::wstring& path);

// The note under the table on the modules that a folder only administrators
// can write holds (module_rule.h), each with what Windows makes of its own
// signature; empty for none. Reads the files only.
std::wstring listed_modules_note(const std::vector<std::wstring>& listed);

}  // namespace smoke
