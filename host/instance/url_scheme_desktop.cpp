// Linux and macOS: the installed desktop entry (host/linux) or the bundle's property list (host/macos) claims the
// scheme; a start has nothing to do.

#include "host/instance/url_scheme.h"

namespace urlscheme {

Outcome ensureRegistered(const QString& program, const QString& classesKey)
{
    Q_UNUSED(program);
    Q_UNUSED(classesKey);
    return Outcome::notNeeded;
}

std::optional<QString> registeredProgram(const QString& classesKey)
{
    Q_UNUSED(classesKey);
    return std::nullopt;
}

} // namespace urlscheme
