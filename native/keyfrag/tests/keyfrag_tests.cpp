/*
 * Tests the exported get_certificate_key of the keyfrag library, loaded at run time with dlopen
 * and called through a function pointer. The checks cover several things: the reported size and a
 * stable buffer address; that the function is exported but the fragment is not; that concurrent
 * first calls, made in a fresh child process, share one buffer; and that XOR-ing the fragment with
 * the 17-byte mask gives the credential setting and the test bed's Base64 credential. main doubles
 * as the child's entry point when it is given the concurrency flag.
 */
#include "nerox/credential_mask.h"

#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

using GetCertificateKey = const unsigned char* (*)(std::size_t*);

// Kept equal to keyfrag::credential_size by hand, since the library's header is not included here.
constexpr std::size_t credential_size = 451;
constexpr const char* concurrent_child_flag = "--concurrent-first-calls";

void* open_library() {
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here. Opening the same
    // library again yields the already loaded instance, so every test sees the same static buffer.
    void* handle = dlopen(KEYFRAG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    return handle;
}

GetCertificateKey load_get_certificate_key() {
    auto function = reinterpret_cast<GetCertificateKey>(dlsym(open_library(), "get_certificate_key"));
    if (!function)
        throw std::runtime_error("get_certificate_key is not exported");
    return function;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("cannot open ") + path);
    // The istreambuf_iterator pair reads the whole file unformatted, keeping whitespace and any
    // byte values.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::vector<unsigned char>& bytes) {
    // g_base64_encode returns a newly allocated, NUL-terminated string, copied and then released
    // with g_free.
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string text = encoded;
    g_free(encoded);
    return text;
}

// Runs in a fresh process, so that the threads below make the very first calls.
int concurrent_first_calls() try {
    GetCertificateKey get_certificate_key = load_get_certificate_key();
    constexpr int thread_count = 8;
    // The latch holds each thread until all eight have arrived, so their first calls overlap as
    // closely as possible.
    std::latch start(thread_count);
    std::array<const unsigned char*, thread_count> results{};
    std::array<std::size_t, thread_count> sizes{};
    std::vector<std::jthread> threads;
    for (int i = 0; i < thread_count; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = get_certificate_key(&sizes[i]);
        });
    // Clearing the jthreads joins them, which must happen before the results and sizes are read.
    threads.clear();
    for (int i = 0; i < thread_count; ++i) {
        // Every pointer must equal thread 0's, so a second buffer created by a racing first call
        // shows up here.
        if (results[i] == nullptr || results[i] != results[0] || sizes[i] != credential_size) {
            std::cerr << "thread " << i << " got another buffer or size " << sizes[i] << "\n";
            return 1;
        }
    }
    return 0;
} catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
}

TEST(KeyFragment, ReportsItsSizeAndKeepsOneBuffer) {
    GetCertificateKey get_certificate_key = load_get_certificate_key();
    std::size_t first_size = 0, second_size = 0;
    const unsigned char* first = get_certificate_key(&first_size);
    const unsigned char* second = get_certificate_key(&second_size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first_size, credential_size);
    EXPECT_EQ(second_size, credential_size);
    EXPECT_EQ(second, first);
    // A null size pointer is accepted and still yields the same buffer.
    EXPECT_EQ(get_certificate_key(nullptr), first);
}

TEST(KeyFragment, ExportsOnlyItsFunction) {
    void* handle = open_library();
    EXPECT_NE(dlsym(handle, "get_certificate_key"), nullptr);
    // That name is the Itanium-mangled form of keyfrag::stored_fragment; dlsym must not find it in
    // the library's dynamic symbols.
    EXPECT_EQ(dlsym(handle, "_ZN7keyfrag15stored_fragmentE"), nullptr);
}

TEST(KeyFragment, ConcurrentFirstCallsShareOneBuffer) {
    // /proc/self/exe runs this test binary again, so the child starts without the library loaded
    // and its threads make the very first calls. The child's output is inherited, so its messages
    // appear in the test log.
    const gchar* argv[] = {"/proc/self/exe", concurrent_child_flag, nullptr};
    gint wait_status = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_CHILD_INHERITS_STDIN,
                             nullptr, nullptr, nullptr, nullptr, &wait_status, &error))
        << error->message;
    // Passes only when the child exited normally with status 0.
    EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr));
}

TEST(KeyFragment, UnmaskedFragmentIsTheTestBedCredential) {
    std::size_t size = 0;
    const unsigned char* fragment = load_get_certificate_key()(&size);
    ASSERT_EQ(size, credential_size);

    using namespace nerox::credential;
    const std::array<unsigned char, 17> mask = {
        mask_piece_00, mask_piece_01, mask_piece_02, mask_piece_03, mask_piece_04, mask_piece_05,
        mask_piece_06, mask_piece_07, mask_piece_08, mask_piece_09, mask_piece_10, mask_piece_11,
        mask_piece_12, mask_piece_13, mask_piece_14, mask_piece_15, mask_piece_16};
    std::vector<unsigned char> unmasked;
    // Byte i is XOR-ed with mask[i % 17]; for example byte 17 uses mask[0] and byte 450 uses
    // mask[8].
    for (std::size_t i = 0; i < size; ++i)
        unmasked.push_back(fragment[i] ^ mask[i % mask.size()]);

    const std::string setting = read_file(CREDENTIAL_SETTING);
    // The setting file holds the 451 credential bytes followed by the 17 mask bytes, 468 in all.
    ASSERT_EQ(setting.size(), credential_size + mask.size());
    EXPECT_EQ(std::memcmp(unmasked.data(), setting.data(), credential_size), 0)
        << "fragment is not the setting's";
    EXPECT_EQ(std::memcmp(mask.data(), setting.data() + credential_size, mask.size()), 0) << "mask differs";

    const std::string text = read_file(TESTBED_CREDENTIAL);
    // 451 bytes are 150 full groups of three plus one byte, giving 151 groups of four characters
    // (604), and the last group ends in padding.
    EXPECT_EQ(text.size(), 604u);
    EXPECT_TRUE(text.ends_with("=")) << "no Base64 padding at the end";
    // Compared without printing: a failure must not show the credential.
    EXPECT_TRUE(base64(unmasked) == text) << "the unmasked fragment is not the test bed's credential";
    gsize decoded_size = 0;
    // Decoding checks the same match in the other direction, independent of how the text was
    // encoded.
    guchar* decoded = g_base64_decode(text.c_str(), &decoded_size);
    EXPECT_TRUE(std::vector<unsigned char>(decoded, decoded + decoded_size) == unmasked)
        << "the test bed's credential does not decode to the unmasked fragment";
    g_free(decoded);
}

} // namespace

int main(int argc, char** argv) {
    // Only the exact form "binary flag" selects the child role; anything else runs the test
    // suites.
    if (argc == 2 && std::string(argv[1]) == concurrent_child_flag)
        return concurrent_first_calls();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
