/*
 * Exercises hash_password and verify_password as a pair, and verify_password alone on strings that
 * hash_password did not make. Stored hashes with other variants or costs come straight from the
 * argon2 library. Verification has three outcomes here: true, false, and an error when the stored
 * text is not shaped like a hash at all.
 */
#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "vorandel/api/passwords.hpp"

using namespace vorandel;
using namespace vorandel::api;

namespace {

// A PHC string made with other parameters than new hashes use.
std::string encoded_with(argon2_type type, std::uint32_t t, std::uint32_t m, const std::string& password) {
    const std::string salt = "somesalt16bytes!";
    // argon2_encodedlen counts the closing NUL, so the buffer has room for it. The resize below
    // cuts the text there, or the stored hash would carry trailing NULs.
    std::string out(argon2_encodedlen(t, m, 1, salt.size(), 32, type), '\0');
    const int rc = argon2_hash(t, m, 1, password.data(), password.size(), salt.data(), salt.size(), nullptr, 32,
                               out.data(), out.size(), type, ARGON2_VERSION_13);
    EXPECT_EQ(rc, ARGON2_OK);
    out.resize(out.find('\0'));
    return out;
}

}  // namespace

TEST(Passwords, NewHashesHaveTheFixedShapeAndFreshSalts) {
    const auto first = hash_password("correct horse");
    const auto second = hash_password("correct horse");
    ASSERT_TRUE(first && second);
    const std::regex shape(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
    EXPECT_TRUE(std::regex_match(*first, shape)) << *first;
    // 9 for $argon2id, 5 for $v=19, 16 for the costs, 23 for the salt with its $ and 44 for the
    // hash make 97. Unpadded base64 turns 16 salt bytes into 22 characters and 32 hash bytes into
    // 43.
    EXPECT_EQ(first->size(), 97U);
    EXPECT_NE(*first, *second) << "every hash draws its own salt";
    EXPECT_EQ(verify_password("correct horse", *first).value(), true);
    EXPECT_EQ(verify_password("correct horse", *second).value(), true);
    EXPECT_EQ(verify_password("correct horse ", *first).value(), false) << "no trimming";
    EXPECT_EQ(verify_password("Correct horse", *first).value(), false);
}

TEST(Passwords, EmptyAndBinarySecretsAreHashedAsTheyAre) {
    const auto empty = hash_password("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(verify_password("", *empty).value());
    EXPECT_FALSE(verify_password(" ", *empty).value());

    // The explicit length keeps the bytes behind the NUL; built from the bare literal, the string
    // would end at "ab".
    const std::string with_nul("ab\0cd", 5);
    const auto binary = hash_password(with_nul);
    ASSERT_TRUE(binary);
    EXPECT_TRUE(verify_password(with_nul, *binary).value());
    EXPECT_FALSE(verify_password("ab", *binary).value()) << "bytes after a NUL count";
}

TEST(Passwords, StoredParametersAndVariantsAreHonoured) {
    struct Case {
        argon2_type type;
        std::uint32_t t;
        std::uint32_t m;
    };
    // Each case differs from the settings of new hashes, so it passes only if variant and costs
    // are read from the stored string.
    for (const Case c : {Case{Argon2_id, 3, 65536}, Case{Argon2_i, 2, 4096}, Case{Argon2_d, 1, 1024}}) {
        const std::string stored = encoded_with(c.type, c.t, c.m, "s3cret");
        EXPECT_TRUE(verify_password("s3cret", stored).value()) << stored;
        EXPECT_FALSE(verify_password("s3cret!", stored).value()) << stored;
    }
}

TEST(Passwords, TextsThatAreNoHashAreErrorsWhileUnverifiableHashesAreFalse) {
    for (const std::string not_phc : {"", "hunter2", "argon2id$v=19", "$", "$argon2id$$x", "$ARGON2ID$v=19",
                                      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA$extra"}) {
        const auto r = verify_password("hunter2", not_phc);
        ASSERT_FALSE(r) << "'" << not_phc << "'";
        const auto* internal = r.error().get<error_case::Internal>();
        ASSERT_NE(internal, nullptr);
        EXPECT_TRUE(internal->message.starts_with("Invalid password hash: ")) << internal->message;
    }

    const std::string good = hash_password("pw").value();
    const std::string without_hash = good.substr(0, good.rfind('$'));
    const std::string other_algorithm = "$pbkdf2-sha256$i=1000$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";
    const std::string bad_parameters = "$argon2id$v=19$m=1,t=0,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";
    // The tenth character from the end carries six bits of the hash, so swapping it keeps the
    // base64 decodable but changes the hash. The last character has spare bits and could become
    // undecodable instead.
    std::string flipped = good;
    char& inner = flipped[flipped.size() - 10];  // inside the hash part
    inner = inner == 'A' ? 'B' : 'A';
    for (const auto& stored : {without_hash, other_algorithm, bad_parameters, flipped}) {
        const auto r = verify_password("pw", stored);
        ASSERT_TRUE(r) << stored << ": " << r.error().to_string();
        EXPECT_FALSE(*r) << stored;
    }
}
