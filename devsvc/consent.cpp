#include "devsvc/consent.h"

#include <openssl/evp.h>

#include <array>

#include "internal/platform/text/json.h"

namespace devsvc {

namespace json = platform::json;

namespace {

constexpr std::size_t kMaxName = 100;  // the page's own limits on its fields
constexpr std::size_t kMaxPhone = 30;
constexpr std::size_t kMinPhone = 5;

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const json::Value* Member(const json::Value& o, std::string_view key) {
  for (const auto& [k, v] : o.members)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

const std::string& SampleTerms() {
  static const std::string text =
      "# Условия удалённой настройки (образец сервиса для разработки)\n\n"
      "Это пример условий. Сервис для разработки не хранит ничего на диске: подписи, коды и "
      "сеансы живут только в его памяти и пропадают при его остановке.\n\n"
      "## 1. Что получает мастер\n\n"
      "Пока вы не нажмёте «Завершить», мастер может попросить программу найти устройства "
      "Android в вашей домашней сети и открыть соединение с одним из них.\n"
      "Программа соединяется только с частными адресами вашей сети и никогда — с этим "
      "компьютером.\n\n"
      "## 2. Чего мастер не получает\n\n"
      "Доступа к файлам этого компьютера, к другим сетям и к интернету через вашу сеть.\n\n"
      "## 3. Ваши данные\n\n"
      "Имя и телефон нужны, чтобы мастер мог с вами связаться. Они не передаются третьим лицам.\n\n"
      "## 4. Окончание\n\n"
      "Сеанс заканчивается кнопкой «Завершить», закрытием страницы или остановкой программы.\n\n"
      "## 5. Дополнительные приложения\n\n"
      "По вашей просьбе мастер может установить бесплатные приложения сторонних разработчиков.\n";
  return text;
}

std::string Sha256Hex(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

platform::Result<Signature> CheckSignature(std::string_view body, std::string_view digest) {
  auto v = json::Parse(body);
  if (!v || !v->IsObject()) return platform::Fail("неверный запрос");
  auto text = [&](std::string_view key) -> std::string {
    const json::Value* m = Member(*v, key);
    return m && m->IsString() ? m->str : std::string();
  };
  auto flag = [&](std::string_view key) {
    const json::Value* m = Member(*v, key);
    return m && m->kind == json::Value::Kind::kBool && m->boolean;
  };
  if (!flag("accepted_terms")) return platform::Fail("нужно принять условия");
  Signature s{std::string(Trim(text("name"))), std::string(Trim(text("phone"))), flag("grey")};
  if (s.name.empty() || s.name.size() > kMaxName * 4) return platform::Fail("укажите имя");
  if (s.phone.size() < kMinPhone || s.phone.size() > kMaxPhone * 4)
    return platform::Fail("укажите телефон");
  if (text("text_sha256") != digest) return platform::Fail("условия изменились, обновите страницу");
  return s;
}

}  // namespace devsvc
