#pragma once
// Our texts are UTF-8 std::string; Qt's are QString.

#include <string_view>

#include <QString>

namespace mirelo::shell {

inline QString to_qstring(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace mirelo::shell
