// A helper of scripts/windows/test's installer check: writes a generic credential of this user as the program would,
// and says whether one exists, so that the check can see the uninstaller remove the program's session.
//
//   credential_tool write TARGET TEXT    exit 0 when written
//   credential_tool exists TARGET        exit 0 when the credential exists, 1 when not

#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wstring(argv[1]) == L"write") {
        std::string text;
        for (const wchar_t* c = argv[3]; *c; ++c) {
            text += static_cast<char>(*c);
        }
        CREDENTIALW credential{};
        credential.Type = CRED_TYPE_GENERIC;
        credential.TargetName = argv[2];
        credential.CredentialBlobSize = static_cast<DWORD>(text.size());
        credential.CredentialBlob = reinterpret_cast<BYTE*>(text.data());
        credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
        return ::CredWriteW(&credential, 0) ? 0 : 2;
    }
    if (argc == 3 && std::wstring(argv[1]) == L"exists") {
        PCREDENTIALW credential = nullptr;
        if (!::CredReadW(argv[2], CRED_TYPE_GENERIC, 0, &credential)) {
            return 1;
        }
        ::CredFree(credential);
        return 0;
    }
    std::fputs("usage: credential_tool write TARGET TEXT | exists TARGET\n", stderr);
    return 2;
}
