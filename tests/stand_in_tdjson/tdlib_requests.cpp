/*
 * Answers questions about a request's "@type" name by membership in fixed tables, each a
 * function-local static built on first call and reused by every later call. The sets hold
 * std::string_view over string literals, so the keys never dangle. is_synchronous_request alone
 * also reads the request body. The functions share no state, need no call order and can be
 * combined freely: a name may sit in several tables, as setAuthenticationPhoneNumber does in both
 * the authentication set and the needs_telegram set.
 */
#include "tdlib_requests.hpp"

#include <map>
#include <set>

namespace fake_tdjson {

// True only for an exact, case-sensitive match of the whole name, so "LogOut" or an empty name
// gives false; the list includes the shutdown requests logOut, close and destroy alongside the
// sign-in steps.
bool is_authentication_request(std::string_view t) {
    // A function-local static is initialized once, and C++11 makes that initialization
    // thread-safe, so concurrent first calls are fine.
    static const std::set<std::string_view> names = {"setTdlibParameters",
                                                     "getAuthorizationState",
                                                     "setAuthenticationPhoneNumber",
                                                     "sendAuthenticationFirebaseSms",
                                                     "reportAuthenticationCodeMissing",
                                                     "setAuthenticationEmailAddress",
                                                     "resendAuthenticationCode",
                                                     "checkAuthenticationEmailCode",
                                                     "checkAuthenticationCode",
                                                     "registerUser",
                                                     "requestQrCodeAuthentication",
                                                     "resetAuthenticationEmailAddress",
                                                     "checkAuthenticationPassword",
                                                     "requestAuthenticationPasswordRecovery",
                                                     "checkAuthenticationPasswordRecoveryCode",
                                                     "recoverAuthenticationPassword",
                                                     "deleteAccount",
                                                     "logOut",
                                                     "close",
                                                     "destroy",
                                                     "checkAuthenticationBotToken"};
    // For a std::set, count is 0 or 1, so this is a plain membership test.
    return names.count(t) != 0;
}

// Requests outside the sign-in flow that still work before the account is signed in: options,
// language packs, proxies, network and storage statistics, and similar local or configuration
// queries.
bool is_preauthentication_request(std::string_view t) {
    static const std::set<std::string_view> names = {"getInternalLink",
                                                     "getInternalLinkType",
                                                     "getLocalizationTargetInfo",
                                                     "getLanguagePackInfo",
                                                     "getLanguagePackStrings",
                                                     "synchronizeLanguagePack",
                                                     "addCustomServerLanguagePack",
                                                     "setCustomLanguagePack",
                                                     "editCustomLanguagePackInfo",
                                                     "setCustomLanguagePackString",
                                                     "deleteLanguagePack",
                                                     "processPushNotification",
                                                     "getOption",
                                                     "setOption",
                                                     "getStorageStatistics",
                                                     "getStorageStatisticsFast",
                                                     "getDatabaseStatistics",
                                                     "setNetworkType",
                                                     "getNetworkStatistics",
                                                     "addNetworkStatistics",
                                                     "resetNetworkStatistics",
                                                     "setApplicationVerificationToken",
                                                     "getCountries",
                                                     "getCountryCode",
                                                     "getPhoneNumberInfo",
                                                     "getDeepLinkInfo",
                                                     "getApplicationConfig",
                                                     "saveApplicationLogEvent",
                                                     "addProxy",
                                                     "editProxy",
                                                     "enableProxy",
                                                     "disableProxy",
                                                     "removeProxy",
                                                     "getProxies",
                                                     "getProxyLink",
                                                     "pingProxy",
                                                     "testNetwork"};
    // Exact match only; getOption is answered here as true for every option name, unlike in
    // is_synchronous_request.
    return names.count(t) != 0;
}

// Unlike the other lookups, this one needs the request itself, because whether getOption is
// synchronous depends on which option it asks for.
bool is_synchronous_request(std::string_view t, const json::object& request) {
    static const std::set<std::string_view> names = {"searchQuote",
                                                     "getTextEntities",
                                                     "parseTextEntities",
                                                     "parseMarkdown",
                                                     "getMarkdownText",
                                                     "searchStringsByPrefix",
                                                     "checkQuickReplyShortcutName",
                                                     "getCountryFlagEmoji",
                                                     "getFileMimeType",
                                                     "getFileExtension",
                                                     "cleanFileName",
                                                     "getLanguagePackString",
                                                     "getPhoneNumberInfoSync",
                                                     "getChatFolderDefaultIconName",
                                                     "getJsonValue",
                                                     "getJsonString",
                                                     "getThemeParametersJsonString",
                                                     "getPushReceiverId",
                                                     "setLogStream",
                                                     "getLogStream",
                                                     "setLogVerbosityLevel",
                                                     "getLogVerbosityLevel",
                                                     "getLogTags",
                                                     "setLogTagVerbosityLevel",
                                                     "getLogTagVerbosityLevel",
                                                     "addLogMessage",
                                                     "testReturnError"};
    // getOption is not in the set, so without this branch it would never be synchronous; with it,
    // only the "version" and "commit_hash" options are, and any other name returns false here
    // without reaching the set.
    if (t == "getOption") {
        // The name is compared as a whole string, so for example "Version" or "version " does not
        // make the request synchronous.
        std::string name = get_string(request, "name");
        return name == "version" || name == "commit_hash";
    }
    return names.count(t) != 0;
}

// The names checked by exact match are both sign-in steps that contact Telegram and ordinary data
// requests; any name not listed, including an unknown one, gives false and is treated as
// answerable without the connection.
bool needs_telegram(std::string_view t) {
    static const std::set<std::string_view> names = {"searchPublicChat",
                                                     "searchChatMessages",
                                                     "getMessage",
                                                     "getMessages",
                                                     "getChatHistory",
                                                     "joinChat",
                                                     "leaveChat",
                                                     "getMe",
                                                     "setAuthenticationPhoneNumber",
                                                     "checkAuthenticationCode",
                                                     "checkAuthenticationPassword",
                                                     "registerUser",
                                                     "requestQrCodeAuthentication"};
    return names.count(t) != 0;
}

// Gives the names of the string fields to validate for a request type, as a reference to static
// storage that stays valid for the life of the program. For example, "registerUser" gives
// {"first_name", "last_name"}, and "getMe" gives the empty list.
const std::vector<const char*>& cleaned_string_fields(std::string_view t) {
    static const std::map<std::string_view, std::vector<const char*>> fields = {
        {"setTdlibParameters",
         {"api_hash", "system_language_code", "device_model", "system_version", "application_version"}},
        {"setAuthenticationPhoneNumber", {"phone_number"}},
        {"checkAuthenticationCode", {"code"}},
        {"checkAuthenticationPassword", {"password"}},
        {"registerUser", {"first_name", "last_name"}},
        {"setAuthenticationEmailAddress", {"email_address"}},
        {"getOption", {"name"}},
        {"setOption", {"name"}},
        {"addProxy", {"comment"}},
        {"searchPublicChat", {"username"}},
        {"searchChatMessages", {"query"}},
    };
    // Unknown types need something to refer to; returning a temporary or local vector by reference
    // would dangle, so one shared empty static serves every miss.
    static const std::vector<const char*> none;
    auto it = fields.find(t);
    // No entry means no field of that request is checked for UTF-8.
    return it == fields.end() ? none : it->second;
}

} // namespace fake_tdjson
