// Anonymous access: its settings, its login names and its e-mail text.
#include "session/anonymous.h"

#include "session/session_settings.h"

#include <cstdio>

AnonymousSettings anonymousSettings;

namespace {

bool same_letters(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

} // namespace

bool anonymous_login_name(std::string_view name)
{
    return same_letters(name, "anonymous") || same_letters(name, "ftp");
}

const Account* anonymous_name_clash(const std::vector<Account>& accounts)
{
    for (const Account& account : accounts) {
        if (anonymous_login_name(account.name))
            return &account;
    }
    return nullptr;
}

std::string anonymous_email_shown(std::string_view password)
{
    const std::string_view shown = password.substr(0, ANONYMOUS_EMAIL_SHOWN_MAX);
    std::string text;
    text.reserve(shown.size());
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

bool in_upload_folder(std::string_view virtualPath, std::string_view uploadFolder)
{
    if (uploadFolder.empty() || virtualPath.size() < uploadFolder.size() ||
        virtualPath.substr(0, uploadFolder.size()) != uploadFolder)
        return false;
    return virtualPath.size() == uploadFolder.size() || virtualPath[uploadFolder.size()] == '/';
}
