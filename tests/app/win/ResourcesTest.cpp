// The built updater as Explorer, the loader and a scanner read it: its manifest, its version
// information and its icon, through the system's own resource and version calls.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/rtl/Rtl.h"
// After our headers.
#include <shellapi.h>
#include <winver.h>

namespace {

// Widened from the build's UTF-8 path during static initialization, before a test runs. Every test
// here opens the same file by it, through wide calls only.
const std::wstring Updater = Utf8ToWide(VARKELO_UPDATER);

// Owns one mapping of the updater for the length of a test. Copying is deleted because two
// destructors would free the same handle.
class Module {
public:
    // Maps the file for its resources alone: none of its code runs and its imports are not loaded.
    // A failed load leaves H null, so each user asserts on H before the first lookup.
    Module()
        : H(LoadLibraryExW(Updater.c_str(), nullptr,
                           LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module() {
        if (H) FreeLibrary(H);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE H;
};

// Takes the type before the name, the reverse of FindResourceW. The bytes are copied out with the
// resource's own size, since resource data has no terminator, and the result stays valid after the
// Module is gone. A missing resource comes back as an empty string.
std::string Resource(HMODULE H, const wchar_t* Type, const wchar_t* Name) {
    HRSRC R = FindResourceW(H, Name, Type);
    if (!R) return {};
    HGLOBAL G = LoadResource(H, R);
    const void* P = G ? LockResource(G) : nullptr;
    return P ? std::string(static_cast<const char*>(P), SizeofResource(H, R)) : std::string();
}

TEST(UpdaterResources, ManifestRunsAsInvokerWithCommonControls6PerMonitorDpiAndCurrentSystems) {
    Module M;
    ASSERT_NE(M.H, nullptr);
    // The loader takes the manifest of a program from RT_MANIFEST 1 (CREATEPROCESS_MANIFEST_RESOURCE_ID).
    const std::string Manifest = Resource(M.H, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(Manifest.empty());
    // A plain text search, so spacing, quotes and attribute order in the manifest must match these
    // strings exactly. A miss prints the entry and the loop goes on to the rest.
    for (const char* Entry : {
             "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
             "publicKeyToken=\"6595b64144ccf1df\"", ">true/pm</dpiAware>",
             ">PerMonitorV2,PerMonitor</dpiAwareness>", ">true</longPathAware>",
             "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
             "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
             "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
         })
        EXPECT_NE(Manifest.find(Entry), std::string::npos) << Entry;
    // Nothing changes the code page of the program's few A calls.
    EXPECT_EQ(Manifest.find("<activeCodePage"), std::string::npos);
    // An activation context the system accepts: a broken manifest would stop the program's start.
    ACTCTXW Ctx{};
    Ctx.cbSize = sizeof Ctx;
    // Without this flag the call would ignore lpResourceName below.
    Ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    Ctx.lpSource = Updater.c_str();
    Ctx.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE Act = CreateActCtxW(&Ctx);
    // This call reports failure as INVALID_HANDLE_VALUE, not null, hence the same comparison
    // before the release.
    EXPECT_NE(Act, INVALID_HANDLE_VALUE) << GetLastError();
    if (Act != INVALID_HANDLE_VALUE) ReleaseActCtx(Act);
}

TEST(UpdaterResources, VersionInformationNamesTheProductPublisherVersionOpenSslAndCopyright) {
    DWORD Ignored = 0;
    const DWORD Size = GetFileVersionInfoSizeW(Updater.c_str(), &Ignored);
    ASSERT_GT(Size, 0u);
    std::vector<char> Info(Size);
    ASSERT_TRUE(GetFileVersionInfoW(Updater.c_str(), 0, Size, Info.data()));

    VS_FIXEDFILEINFO* Fixed = nullptr;
    UINT Length = 0;
    // The root block. The pointer returned points into Info, as do those of the later queries, so
    // Info must outlive them.
    ASSERT_TRUE(VerQueryValueW(Info.data(), L"\\", reinterpret_cast<void**>(&Fixed), &Length));
    ASSERT_GE(Length, sizeof *Fixed);
    EXPECT_EQ(Fixed->dwSignature, 0xFEEF04BDu);
    // Major sits in the high word and minor in the low one: 2.5 would be 0x00020005. The next line
    // wants patch in the high word and zero in the low.
    EXPECT_EQ(Fixed->dwFileVersionMS, (VARKELO_VERSION_MAJOR << 16u) | VARKELO_VERSION_MINOR);
    EXPECT_EQ(Fixed->dwFileVersionLS, VARKELO_VERSION_PATCH << 16u);
    EXPECT_EQ(Fixed->dwProductVersionMS, Fixed->dwFileVersionMS);
    EXPECT_EQ(Fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(Fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));

    struct Translation {
        WORD Language, CodePage;
    }* T = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(Info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&T), &Length));
    ASSERT_GE(Length, sizeof *T);
    // 0x409 is US English and 1200 is UTF-16. As hex digits they make 040904B0 (1200 is 0x4B0),
    // the string table's name in the path below.
    EXPECT_EQ(T->Language, 0x409);
    EXPECT_EQ(T->CodePage, 1200);

    auto Value = [&](const wchar_t* Name) {
        const std::wstring Path = std::wstring(L"\\StringFileInfo\\040904B0\\") + Name;
        wchar_t* Text = nullptr;
        UINT N = 0;
        // A missing string becomes "?", which matches no row, so it fails as a mismatch instead of
        // reading a null pointer.
        if (!VerQueryValueW(Info.data(), Path.c_str(), reinterpret_cast<void**>(&Text), &N) || !Text)
            return std::string("?");
        return WideToUtf8(Text);
    };
    struct Row {
        const wchar_t* Name;
        std::string Want;
    } Rows[] = {
        {L"ProductName", "Varkelo"},
        {L"FileDescription", "Varkelo updater"},
        {L"CompanyName", VARKELO_TEST_PUBLISHER},
        {L"OriginalFilename", "varkelo-updater.exe"},
        {L"FileVersion", VARKELO_VERSION},
        {L"ProductVersion", VARKELO_VERSION},
        {L"OpenSSLVersion", VARKELO_OPENSSL},
        {L"Comments", "Built with " VARKELO_OPENSSL},
        {L"LegalCopyright", "Copyright (c) 2026-2027 The Varkelo updater authors. MIT License."},
    };
    for (const Row& R : Rows) EXPECT_EQ(Value(R.Name), R.Want) << WideToUtf8(R.Name);
}

TEST(UpdaterResources, IconHasTheSizesTheShellAsksForInFullColourTheLargestAsPng) {
    // Index -1 asks only for the number of icons in the file; nothing is extracted.
    EXPECT_GE(ExtractIconExW(Updater.c_str(), -1, nullptr, nullptr, 0), 1u);
    Module M;
    ASSERT_NE(M.H, nullptr);
    // 256: Explorer's large views, which scale a smaller one up blurred; a PNG, as Vista and later
    // read that size.
    for (int Size : {16, 24, 32, 48, 64, 256}) {
        SCOPED_TRACE(Size);
        auto* Icon = static_cast<HICON>(LoadImageW(M.H, MAKEINTRESOURCEW(1), IMAGE_ICON, Size, Size, 0));
        ASSERT_NE(Icon, nullptr);
        ICONINFO Info{};
        // The system hands out new copies of the colour and mask bitmaps, which belong to the
        // caller: they are deleted at the end of the loop, apart from the icon.
        ASSERT_TRUE(GetIconInfo(Icon, &Info));
        BITMAP Colour{};
        ASSERT_EQ(GetObjectW(Info.hbmColor, sizeof Colour, &Colour), static_cast<int>(sizeof Colour));
        EXPECT_EQ(Colour.bmWidth, Size);
        EXPECT_EQ(Colour.bmHeight, Size);
        EXPECT_EQ(Colour.bmBitsPixel, 32);
        // Drawn, not scaled: the group names an image of exactly this size.
        HRSRC Group = FindResourceW(M.H, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
        ASSERT_NE(Group, nullptr);
        auto* Dir = static_cast<PBYTE>(LockResource(LoadResource(M.H, Group)));
        // Picks the closest image in the group (type 14) and gives the id of its own resource
        // (type 3). A closest match need not be exact, so the image's header is checked for the
        // size below.
        const int Id = LookupIconIdFromDirectoryEx(Dir, TRUE, Size, Size, LR_DEFAULTCOLOR);
        HRSRC Image = FindResourceW(M.H, MAKEINTRESOURCEW(Id), MAKEINTRESOURCEW(3));
        ASSERT_NE(Image, nullptr);
        const std::string Bytes(static_cast<const char*>(LockResource(LoadResource(M.H, Image))),
                                SizeofResource(M.H, Image));
        if (Size == 256) {
            // The large image as a PNG: 256x256, 8-bit RGBA, which the system makes an icon of.
            ASSERT_GE(Bytes.size(), 33u);
            // The length is explicit because the literal holds zeros: 8 bytes of signature, 4 of
            // chunk length (13), then IHDR.
            EXPECT_EQ(Bytes.substr(0, 16), std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
            // Width and height are big-endian, 0 0 1 0 being 256; then depth 8, colour type 6
            // (RGBA) and three zero method bytes. These 13 bytes end at 29, and the chunk's 4-byte
            // CRC makes the 33 asked for above.
            EXPECT_EQ(Bytes.substr(16, 13), std::string("\0\0\1\0\0\0\1\0\x08\x06\0\0\0", 13));
            std::string Copy = Bytes;
            HICON FromPng = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(Copy.data()),
                                                     static_cast<DWORD>(Copy.size()), TRUE, 0x00030000, Size,
                                                     Size, LR_DEFAULTCOLOR);
            ASSERT_NE(FromPng, nullptr);
            ICONINFO PngInfo{};
            ASSERT_TRUE(GetIconInfo(FromPng, &PngInfo));
            BITMAP PngColour{};
            ASSERT_EQ(GetObjectW(PngInfo.hbmColor, sizeof PngColour, &PngColour),
                      static_cast<int>(sizeof PngColour));
            EXPECT_EQ(PngColour.bmWidth, Size);
            EXPECT_EQ(PngColour.bmHeight, Size);
            EXPECT_EQ(PngColour.bmBitsPixel, 32);
            // Decoded, not just sized: a clear corner, the blue square, the white arrow (BGRA).
            BITMAPINFO Want{};
            // The negative height asks for rows from the top down, so pixel (x, y) is Px[y * 256 +
            // x]. With a positive one the rows would be mirrored.
            Want.bmiHeader = {sizeof(BITMAPINFOHEADER), Size, -Size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
            std::vector<uint32_t> Px(static_cast<size_t>(Size) * Size);
            HDC Screen = GetDC(nullptr);
            EXPECT_EQ(GetDIBits(Screen, PngInfo.hbmColor, 0, Size, Px.data(), &Want, DIB_RGB_COLORS), Size);
            ReleaseDC(nullptr, Screen);
            EXPECT_EQ(Px[0] >> 24, 0u);
            // Row 128, column 25. Read as a little-endian number, BGRA puts alpha in the top byte:
            // FF alpha, 1F red, 6F green, D1 blue.
            EXPECT_EQ(Px[128 * 256 + 25], 0xFF1F6FD1u);
            EXPECT_EQ(Px[77 * 256 + 128], 0xFFFFFFFFu);
            DeleteObject(PngInfo.hbmColor);
            DeleteObject(PngInfo.hbmMask);
            DestroyIcon(FromPng);
        } else {
            ASSERT_GE(Bytes.size(), sizeof(BITMAPINFOHEADER));
            BITMAPINFOHEADER Header;
            // Copied out because the string's bytes carry no promise of the header's alignment.
            std::memcpy(&Header, Bytes.data(), sizeof Header);
            EXPECT_EQ(Header.biSize, sizeof Header);
            // biHeight is left out: in an icon image it counts the colour and mask rows together,
            // 64 for a size of 32.
            EXPECT_EQ(Header.biWidth, Size);
            EXPECT_EQ(Header.biBitCount, 32);
        }
        DeleteObject(Info.hbmColor);
        DeleteObject(Info.hbmMask);
        DestroyIcon(Icon);
    }
}

// The program names no compiler: neither ours (-fno-ident) nor the runtime's objects, whose
// ident strings the link drops.
TEST(UpdaterResources, FileCarriesNoCompilerIdentString) {
    std::ifstream In(std::filesystem::path(Updater), std::ios::binary);
    ASSERT_TRUE(In);
    const std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    // Guards the search below, which an empty or cut-short read would pass without proving
    // anything.
    ASSERT_GT(Bytes.size(), 100000u);
    EXPECT_EQ(Bytes.find("GCC: ("), std::string::npos);
}

}  // namespace
