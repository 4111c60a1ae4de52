/*
 * Keeps one proxy token in the desktop keyring through libsecret's synchronous password calls.
 * Lookup, store and clear all name the item by the same fixed schema, with one string attribute
 * "purpose" set to one fixed value, so each of them reaches the item that store last wrote. Any
 * GError goes to toStoreError, which takes ownership of it, frees it, and copies its message into
 * a SecretStoreError.
 */
#include "app/Platform/Session/SecretTokenStore.hpp"

// glib's headers use "signals" as a member name, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <memory>

namespace quillo::app {

namespace {

constexpr const char* purposeAttribute = "purpose";
constexpr const char* purposeValue = "proxy-token";

// Built once by the lambda on first call and kept for the process, so every call passes the same
// schema pointer. The value-initialised rest of the attribute array has null names, and a null
// name ends libsecret's attribute list.
const SecretSchema* tokenSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.quillo.Quillo.ApiToken";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = purposeAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `raw` and frees it on return. `raw` may be null, as in store when the call
// reports failure without setting an error; a null error gives a fixed message.
SecretStoreError toStoreError(GError* raw) {
    const ErrorPtr error(raw);
    return SecretStoreError{error ? QString::fromUtf8(error->message)
                                  : QStringLiteral("unknown failure")};
}

} // namespace

QString SecretStoreError::description() const {
    return QStringLiteral("Could not reach the keyring (Secret Service): ") + message;
}

// Three outcomes are told apart: an error, no matching item (a null secret, returned as an empty
// QString), or the token.
Expected<QString, SecretStoreError> SecretTokenStore::lookup() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(tokenSchema(), nullptr, &error, purposeAttribute,
                                                purposeValue, nullptr);
    if (error) {
        return Unexpected{toStoreError(error)};
    }
    if (!secret) {
        return QString();
    }
    QString token = QString::fromUtf8(secret);
    secret_password_free(secret); // wipes the memory before freeing it
    return token;
}

Expected<void, SecretStoreError> SecretTokenStore::store(const QString& token) {
    GError* error = nullptr;
    const QByteArray utf8 = token.toUtf8();
    // Goes into the default collection with a fixed label; libsecret updates an existing item with
    // the same attributes rather than adding a second one.
    const gboolean stored = secret_password_store_sync(
        tokenSchema(), SECRET_COLLECTION_DEFAULT, "Quillo proxy token", utf8.constData(), nullptr,
        &error, purposeAttribute, purposeValue, nullptr);
    if (!stored || error) {
        return Unexpected{toStoreError(error)};
    }
    return {};
}

// The result of the clear call is not checked, only the error: clearing when nothing is stored
// therefore returns success.
Expected<void, SecretStoreError> SecretTokenStore::clear() {
    GError* error = nullptr;
    secret_password_clear_sync(tokenSchema(), nullptr, &error, purposeAttribute, purposeValue,
                               nullptr);
    if (error) {
        return Unexpected{toStoreError(error)};
    }
    return {};
}

} // namespace quillo::app
