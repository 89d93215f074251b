// Anonymous access: USER anonymous or ftp with any password, into a root of
// its own, read-only unless the settings say otherwise, with an optional
// upload folder where only new names may be uploaded (a drop box). What the
// settings give (fixed once the server has started), the login names, and
// how the password (by custom the client's e-mail address) is shown in the
// logs. The rights themselves are the gate's rules (gate.h); the login is
// PASS's (login.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Account;

struct AnonymousSettings {
    // [anonymous] is in the settings: the login names below log in.
    bool enabled = false;
    // The anonymous root, absolute.
    std::string root;
    // Nothing may be changed outside the upload folder.
    bool readOnly = true;
    // The upload folder as a virtual path of the standard dialect beneath
    // the anonymous root ("/incoming"); empty for none.
    std::string uploadFolder;
};
// Fixed once the server has started (written by the main thread before any
// session runs).
extern AnonymousSettings anonymousSettings;

// The most bytes of the password shown as the e-mail text; what is longer
// is cut there, and the log says how long it was.
inline constexpr std::size_t ANONYMOUS_EMAIL_SHOWN_MAX = 64;

// True for the names of the anonymous login, "anonymous" and "ftp", in any
// case.
[[nodiscard]] bool anonymous_login_name(std::string_view name);

// The first account of accounts whose name is an anonymous login name, or
// nullptr: where anonymous access is on, such an account could never log in.
[[nodiscard]] const Account* anonymous_name_clash(const std::vector<Account>& accounts);

// The password of an anonymous login as the logs show it: at most
// ANONYMOUS_EMAIL_SHOWN_MAX bytes of it, each byte outside printable ASCII,
// and each '"' and '\', written as \xNN, so that it stays one field between
// double quotes whatever the client sent.
[[nodiscard]] std::string anonymous_email_shown(std::string_view password);

// True when the virtual path (absolute, normalised) is the upload folder
// (itself absolute and normalised) or lies beneath it; false for an empty
// upload folder.
[[nodiscard]] bool in_upload_folder(std::string_view virtualPath, std::string_view uploadFolder);
