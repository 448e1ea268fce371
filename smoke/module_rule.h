// Which DLLs loaded in this program may stay, as a rule apart from the
// Windows calls that list them and read their folders' security
// (dll_search.cpp). A planted DLL needs a folder its planter can write: one
// beside this program, or in a folder that a non-administrator can write, is
// refused; one in a folder that only administrators and the system can write
// (security software under Program Files) is listed under the table with its
// signature, and the run goes on. Windows-free, so the native tree tests it
// with tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smoke::modules {

// Who counts as administrators or the system: a DLL only they can put in a
// folder was put there by someone who holds the machine already, and could
// fake any answer of this program without a DLL.
inline constexpr const wchar_t* administrator_sids[] = {
    L"S-1-5-18",      // NT AUTHORITY\SYSTEM
    L"S-1-5-32-544",  // BUILTIN\Administrators
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // NT SERVICE\TrustedInstaller
};

// Trustees with no rights of their own on the object an entry is on: an
// entry for CREATOR OWNER or CREATOR GROUP is a template for what is made
// inside it.
inline constexpr const wchar_t creator_owner[] = L"S-1-3-0";
inline constexpr const wchar_t creator_group[] = L"S-1-3-1";
// OWNER RIGHTS: present, its entries are all the owner gets, in place of the
// owner's implicit right to change the object's security.
inline constexpr const wchar_t owner_rights[] = L"S-1-3-4";

// The names of the trustees a folder most often grants too much, for the
// reader; any other is shown as its SID.
struct KnownTrustee {
    const wchar_t* sid;
    const wchar_t* name;
};
inline constexpr KnownTrustee known_trustees[] = {
    {L"S-1-1-0", L"Everyone"},
    {L"S-1-5-11", L"Authenticated Users"},
    {L"S-1-5-32-545", L"Users"},
    {L"S-1-5-4", L"INTERACTIVE"},
    {L"S-1-5-7", L"ANONYMOUS LOGON"},
    {L"S-1-5-32-546", L"Guests"},
};

// The rights that put a file into a folder or change one already there (or
// change who may): FILE_ADD_FILE / FILE_WRITE_DATA, FILE_ADD_SUBDIRECTORY /
// FILE_APPEND_DATA, WRITE_DAC, WRITE_OWNER, GENERIC_WRITE, GENERIC_ALL and
// MAXIMUM_ALLOWED.
inline constexpr std::uint32_t write_rights = 0x00000002 | 0x00000004 | 0x00040000 | 0x00080000 | 0x40000000 |
                                              0x10000000 | 0x02000000;

// Access control entry types that grant (ACCESS_ALLOWED_ACE_TYPE and its
// callback form); deny entries are not weighed, so an entry that grants is
// never excused by one that denies.
inline constexpr std::uint8_t access_allowed = 0x0;
inline constexpr std::uint8_t access_allowed_callback = 0x9;
inline constexpr std::uint8_t inherit_only = 0x08;  // applies to what is made inside, not to this object

struct Ace {
    std::uint8_t type = access_allowed;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    std::wstring sid;
};

// A file's or folder's security as read: its owner and its DACL.
struct Security {
    std::wstring owner;  // a SID in its string form
    bool has_dacl = true;  // no DACL at all grants everyone everything
    std::vector<Ace> aces;
};

inline bool is_administrator(const std::wstring& sid) {
    for (const wchar_t* admin : administrator_sids) {
        if (sid == admin) return true;
    }
    return false;
}

inline std::wstring trustee_name(const std::wstring& sid) {
    for (const KnownTrustee& t : known_trustees) {
        if (sid == t.sid) return std::wstring(t.name) + L" (" + sid + L")";
    }
    return sid;
}

// Who, other than administrators and the system, can write the object, in
// words ("Users (S-1-5-32-545) may write to it"); empty when nobody can.
inline std::wstring who_can_write(const Security& s) {
    if (!s.has_dacl) return L"it has no DACL, so everyone may write to it";
    bool owner_limited = false;
    for (const Ace& a : s.aces) {
        if (a.sid == owner_rights && !(a.flags & inherit_only)) owner_limited = true;
    }
    for (const Ace& a : s.aces) {
        if (a.type != access_allowed && a.type != access_allowed_callback) continue;
        if (a.flags & inherit_only) continue;
        if (a.sid == creator_owner || a.sid == creator_group) continue;
        if (!(a.mask & write_rights)) continue;
        if (a.sid == owner_rights) {
            if (is_administrator(s.owner)) continue;
            return L"its owner, " + trustee_name(s.owner) + L", may write to it";
        }
        if (!is_administrator(a.sid)) return trustee_name(a.sid) + L" may write to it";
    }
    if (!is_administrator(s.owner) && !owner_limited) {
        return L"its owner, " + trustee_name(s.owner) + L", may change its security";
    }
    return L"";
}

// Where a loaded module lies, as far as the rule needs.
enum class Place {
    system_folder,  // directly in System32 (or SysWOW64)
    own_folder,     // directly in this program's own folder
    elsewhere,
};

// One module loaded in this process, with what was read of it. `folder` and
// `file` are empty when they could not be read; `read_error` then says why.
struct Module {
    std::wstring path;
    Place place = Place::elsewhere;
    std::optional<Security> folder;
    std::optional<Security> file;
    std::wstring read_error;
};

enum class Verdict { fine, listed, refused };

struct Judgement {
    Verdict verdict = Verdict::fine;
    std::wstring why;  // for a refused one: what lets a non-administrator put it there
};

// The rule. A module beside this program is refused whatever that folder's
// security: this program loads no DLL from there, so one found there came by
// the search order, planted. A module anywhere else but the system folder
// is judged from the security of its folder (who may add a file) and of the
// file itself (who may change it).
inline Judgement judge(const Module& m) {
    switch (m.place) {
    case Place::system_folder: return {Verdict::fine, L""};
    case Place::own_folder: return {Verdict::refused, L"it lies beside this program"};
    case Place::elsewhere: break;
    }
    if (m.path.empty()) return {Verdict::refused, L"it has no path"};
    if (!m.folder || !m.file) {
        return {Verdict::refused, L"its security could not be read (" + m.read_error + L"), so it cannot be told from a "
                                  L"planted one"};
    }
    const std::wstring folder = who_can_write(*m.folder);
    if (!folder.empty()) return {Verdict::refused, L"its folder: " + folder};
    const std::wstring file = who_can_write(*m.file);
    if (!file.empty()) return {Verdict::refused, L"the file: " + file};
    return {Verdict::listed, L""};
}

// What the smoke program says of the modules, each judged once.
struct Findings {
    std::wstring refusal;  // empty, or why nothing may be tried (for "NOT RUN: ")
    std::vector<std::wstring> listed;  // the paths of the modules listed under the table
};

// `list_error` set: the modules could not be listed at all.
inline Findings findings(const std::vector<Module>& found, const std::wstring& list_error) {
    Findings out;
    if (!list_error.empty()) {
        out.refusal = L"the DLLs loaded in this program could not be listed (" + list_error + L").";
        return out;
    }
    std::wstring refused;
    bool beside = false, writable = false;
    for (const Module& m : found) {
        const Judgement j = judge(m);
        if (j.verdict == Verdict::listed) out.listed.push_back(m.path);
        if (j.verdict != Verdict::refused) continue;
        refused += L"\n  " + (m.path.empty() ? std::wstring(L"(a module without a path)") : m.path) + L"\n    " + j.why;
        (m.place == Place::own_folder ? beside : writable) = true;
    }
    if (refused.empty()) return out;
    out.refusal = L"this program has loaded a DLL that a non-administrator could have put there:" + refused;
    if (beside) out.refusal += L"\nA DLL beside a program may have been planted there: run it from a folder of its own.";
    if (writable) {
        out.refusal += L"\nA DLL from a folder that others can write may have been planted there: find what loads it\n"
                       L"(security software loads its DLL into every process) and have it installed in a folder\n"
                       L"only administrators can write, such as under Program Files.";
    }
    return out;
}

inline constexpr wchar_t listed_heading[] =
    L"DLLs from folders only administrators and the system can write (security software; a note, it does not "
    L"change the result):";

// The note under the table: each listed module with what Windows makes of
// its own signature ("Windows trusts it, signer CN=..." or "NOT trusted:
// ..."), in the order given; nothing when none is listed.
inline std::wstring listed_note(const std::vector<std::wstring>& paths, const std::vector<std::wstring>& signatures) {
    if (paths.empty()) return L"";
    std::wstring text = std::wstring(listed_heading) + L"\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        text += L"  " + paths[i] + L"\n    its signature: " + (i < signatures.size() ? signatures[i] : L"?") + L"\n";
    }
    return text + L"\n";
}

}  // namespace smoke::modules
