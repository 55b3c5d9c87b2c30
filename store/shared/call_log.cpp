#include "nerox/call_log.h"

#include "nerox/errors.h"

#include <glib.h>
#include <iostream>

namespace nerox::detail {

namespace {

// The first `limit` characters of a UTF-8 text (bytes, where the text is not valid UTF-8);
// a limit of 0 keeps the text whole.
std::string first_chars(const std::string& text, std::size_t limit) {
    if (limit == 0)
        return text;
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text.substr(0, limit);
    const char* p = text.data();
    const char* end = p + text.size();
    for (std::size_t n = 0; n < limit && p < end; ++n)
        p = g_utf8_next_char(p);
    return std::string(text.data(), p);
}

void log_error(const CallLogPolicy& policy, const std::string& message) {
    if (policy.logger)
        policy.logger->error(mask_credentials(message));
}

// The masked message, then cut: cutting first could split an address inside its user
// information and leave the masker nothing to recognise.
void notify(const CallLogPolicy& policy, const std::string& title, const std::string& message) {
    policy.notify(title, first_chars(mask_credentials(message), policy.message_limit));
}

// First attempt: the failure's system error text. False when the failure has none or when the
// sending failed.
bool notify_system_text(const CallLogPolicy& policy, const std::string& title, std::exception& failure) {
    auto* os_error = dynamic_cast<OsError*>(&failure);
    if (!os_error || !os_error->strerror())
        return false;
    const std::string system_text = *os_error->strerror();
    // The failure raised again carries the shortened text too.
    if (policy.message_limit &&
        g_utf8_strlen(system_text.c_str(), -1) > static_cast<glong>(policy.message_limit))
        os_error->set_strerror(first_chars(system_text, policy.message_limit));
    try {
        notify(policy, title, system_text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void write_call_record(const CallLogPolicy& policy, std::string_view name, const std::string& positional,
                       const std::string& keywords) {
    if (!policy.logger)
        return;
    std::string message = "Вызвана функция ";
    message.append(name)
        .append("\nargs:")
        .append(positional)
        .append("\nkwargs:")
        .append(keywords)
        .append("\n");
    policy.logger->info(mask_credentials(message));
}

void report_failure(const CallLogPolicy& policy, std::string_view name, std::exception& failure,
                    const std::source_location& where) {
    const std::string text = failure.what();
    const std::string kind = failure_kind(failure);
    const std::string line = std::to_string(where.line());

    log_error(policy, "Сработало исключение в функции " + std::string(name) + ". Исключение: " + text +
                          "\nTraceback (most recent call last):\n  File \"" + where.file_name() +
                          "\", line " + line + ", in " + std::string(name) + "\n" + kind + ": " + text);
    const std::string title = policy.title ? policy.title() : std::string("Error");
    std::cout << mask_credentials("DEBUG: " + text) << std::endl;
    log_error(policy, "Exception occurred in file: " + std::string(where.file_name()) + ", line: " + line);
    log_error(policy, "Exception details: " + kind + ": " + text);

    if (notify_system_text(policy, title, failure))
        return;
    // Second attempt, with the failure's own text; its failure leaves the wrapper.
    notify(policy, title, text);
}

} // namespace nerox::detail
