/*
 * Generates the start-up benchmark's data: a JSON catalogue of applications spread over eight
 * fixed groups of four subgroups, one SVG picture per application, and a repository of numbered
 * packages. generate checks the sizes, empties the folder, writes the catalogue, then the
 * pictures, then the repository. catalogue builds the sections and calls record for each
 * application. app_id gives both the element key and the picture's file name, and package_name
 * gives the names that the PACKAGE fields refer to.
 */
#include "bench_catalogue.h"

#include "dnf_fixture.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace bench_catalogue {

namespace {

struct Group {
    const char* name;
    std::array<const char*, 4> subgroups;
};

// Cyrillic names, as in the real catalogue, so that the cache files carry UTF-8 text.
const std::array<Group, 8> GROUPS = {{
    {"Офис", {"Тексты", "Таблицы", "Заметки", "Презентации"}},
    {"Графика", {"Рисование", "Фотографии", "Схемы", "Просмотр"}},
    {"Разработка", {"Редакторы кода", "Отладка", "Сборка", "Утилиты"}},
    {"Интернет", {"Браузеры", "Почта", "Общение", "Загрузки"}},
    {"Мультимедиа", {"Музыка", "Видео", "Запись", "Проигрыватели"}},
    {"Игры", {"Головоломки", "Стратегии", "Аркады", "Карточные"}},
    {"Наука", {"Математика", "Физика", "Химия", "Астрономия"}},
    {"Система", {"Мониторинг", "Архивы", "Диски", "Настройка"}},
}};

std::string app_id(std::size_t i) {
    // The offset gives the default 2000 applications six-digit ids, 100000 to 101999.
    return std::to_string(100000 + i);
}

// Every fourth application names a second package, so that some availability checks take two queries.
std::vector<std::size_t> packages_of(std::size_t i, const Sizes& sizes) {
    // With 2000 applications and 5000 packages, i = 0 gives {0} and i = 3 gives {3, 2003}. The
    // size check keeps a one-package repository from listing the same package twice.
    std::vector<std::size_t> out = {i % sizes.packages};
    if (i % 4 == 3 && sizes.packages > 1)
        out.push_back((sizes.apps + i) % sizes.packages);
    return out;
}

void write_text(const fs::path& file, const std::string& text) {
    // Parent folders are created first, and the stream is checked after close so that a failed
    // write or flush throws.
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// A distinct little picture per application, so the store really decodes each one.
std::string picture(std::size_t i) {
    char svg[512];
    // Each colour channel is taken modulo 256, so it fits two hex digits: i = 1 gives fill #255b35
    // and radius 9.
    std::snprintf(
        svg, sizeof svg,
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">"
        "<rect x=\"4\" y=\"4\" width=\"56\" height=\"56\" rx=\"12\" fill=\"#%02zx%02zx%02zx\"/>"
        "<circle cx=\"32\" cy=\"32\" r=\"%zu\" fill=\"#ffffff\"/></svg>\n",
        (i * 37) % 256, (i * 91) % 256, (i * 53) % 256, 8 + i % 16);
    return svg;
}

Json record(std::size_t i, const Sizes& sizes) {
    // The group comes from i mod 8 and the subgroup from (i / 8) mod 4, so each run of 32
    // consecutive applications covers every subgroup exactly once.
    const Group& group = GROUPS[i % GROUPS.size()];
    std::string package;
    for (std::size_t number : packages_of(i, sizes))
        package += (package.empty() ? "" : ", ") + package_name(number);
    const std::string name = "Приложение " + std::to_string(i + 1);
    return Json{{"NAME", name},
                {"DESCRIPTION", "«" + name + "» из группы «" + group.name +
                                    "»: описание для проверки скорости запуска магазина."},
                {"PICTURE", "@TESTBED_URL@/files/icons/" + app_id(i) + ".svg"},
                {"PACKAGE", package},
                {"VERSION", "8.0"},
                {"SECTION_NAME", group.subgroups[(i / GROUPS.size()) % group.subgroups.size()]},
                {"SECTION_PARENT_NAME", group.name},
                {"PARTNER_APP", "N"},
                {"RELEASE_PACKAGE", ""},
                {"REPO_ID", REPO_ID},
                {"BASEURL", ""},
                {"USERNAME", ""},
                {"PASSWORD", ""}};
}

Json catalogue(const Sizes& sizes) {
    // Elements form an object keyed by app id. ordered_json keeps insertion order, so the file
    // lists the applications in order of i.
    Json sections = Json::array(), subsections = Json::array(), elements = Json::object();
    for (const auto& group : GROUPS) {
        sections.push_back(Json{{"NAME", group.name}});
        for (const char* subgroup : group.subgroups)
            subsections.push_back(Json{{"NAME", subgroup}, {"PARENT_NAME", group.name}});
    }
    for (std::size_t i = 0; i < sizes.apps; ++i)
        elements[app_id(i)] = record(i, sizes);
    return Json{{"SECTIONS", sections}, {"SUBSECTIONS", subsections}, {"ELEMENTS", elements}};
}

} // namespace

std::string package_name(std::size_t number) {
    char name[32];
    // Numbers are padded to four digits, so 7 becomes bench-0007, and larger numbers simply grow
    // longer.
    std::snprintf(name, sizeof name, "bench-%04zu", number);
    return name;
}

void generate(const fs::path& dir, const Sizes& sizes) {
    // A zero package count would make packages_of divide by zero with i % packages.
    if (sizes.apps == 0 || sizes.packages == 0)
        throw std::invalid_argument("the catalogue needs at least one application and one package");
    // Emptying the folder first drops pictures left by an earlier, larger run.
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_text(dir / "catalogue.json", catalogue(sizes).dump(4, ' ', false));
    for (std::size_t i = 0; i < sizes.apps; ++i)
        write_text(dir / "files/icons" / (app_id(i) + ".svg"), picture(i));

    std::vector<dnf_fixture::Pkg> packages = dnf_fixture::numbered("bench-", sizes.packages);
    for (auto& p : packages)
        p.files = {"/usr/bin/" + p.name};
    // The main package of each application ships its desktop entry, as application packages do.
    for (std::size_t i = 0; i < sizes.apps && i < sizes.packages; ++i)
        packages[i].files.push_back("/usr/share/applications/" + packages[i].name + ".desktop");
    dnf_fixture::write_repo(dir / "files" / REPO_DIR, packages);
}

} // namespace bench_catalogue
