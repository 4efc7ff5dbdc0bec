// varkelo-mkico DESCRIPTION OUT
// Draws the shapes of a text description into an icon file: every size it names, 32-bit colour
// with alpha and the 1-bit mask older readers take; the 256-pixel image as an RGBA PNG, the form
// the system reads for that size, in a fraction of the bitmap's bytes. The same description always
// gives the same file. Lines of the description (coordinates in a 0..1 square, y downwards; later
// shapes paint over earlier ones; "#" starts a comment):
//   sizes N...                           the image sizes, 1 to 256 pixels
//   rect X0 Y0 X1 Y1 R COLOUR            a rectangle with corners rounded by radius R
//   circle CX CY R COLOUR
//   polygon X Y X Y X Y ... COLOUR       filled by the even-odd rule
// COLOUR is RRGGBB or RRGGBBAA in hex.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Png.h"

namespace {

struct TColour {
    double R = 0, G = 0, B = 0, A = 0;
};

struct TShape {
    enum { Rect, Circle, Polygon } Kind = Rect;
    std::vector<double> V;  // rect: x0 y0 x1 y1 r; circle: cx cy r; polygon: x y pairs
    TColour Colour;
};

TColour ParseColour(const std::string& Hex) {
    if ((Hex.size() != 6 && Hex.size() != 8) ||
        Hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::runtime_error("bad colour " + Hex);
    auto Byte = [&](size_t At) { return std::stoi(Hex.substr(At, 2), nullptr, 16) / 255.0; };
    return {Byte(0), Byte(2), Byte(4), Hex.size() == 8 ? Byte(6) : 1.0};
}

bool Inside(const TShape& S, double X, double Y) {
    const auto& V = S.V;
    switch (S.Kind) {
        case TShape::Rect: {
            if (X < V[0] || X > V[2] || Y < V[1] || Y > V[3]) return false;
            const double R = V[4];
            const double Cx = std::clamp(X, V[0] + R, V[2] - R), Cy = std::clamp(Y, V[1] + R, V[3] - R);
            return (X - Cx) * (X - Cx) + (Y - Cy) * (Y - Cy) <= R * R;
        }
        case TShape::Circle:
            return (X - V[0]) * (X - V[0]) + (Y - V[1]) * (Y - V[1]) <= V[2] * V[2];
        case TShape::Polygon: {
            bool In = false;
            const size_t N = V.size() / 2;
            for (size_t I = 0, J = N - 1; I < N; J = I++) {
                const double Xi = V[2 * I], Yi = V[2 * I + 1], Xj = V[2 * J], Yj = V[2 * J + 1];
                if ((Yi > Y) != (Yj > Y) && X < (Xj - Xi) * (Y - Yi) / (Yj - Yi) + Xi) In = !In;
            }
            return In;
        }
    }
    return false;
}

// Premultiplied colour, 8x8 samples a pixel: the share of a pixel a shape covers is its alpha.
std::vector<TColour> Draw(const std::vector<TShape>& Shapes, int Size) {
    constexpr int Sub = 8;
    std::vector<TColour> Px(static_cast<size_t>(Size) * Size);
    for (int Y = 0; Y < Size; ++Y)
        for (int X = 0; X < Size; ++X) {
            TColour Sum;
            for (int Sy = 0; Sy < Sub; ++Sy)
                for (int Sx = 0; Sx < Sub; ++Sx) {
                    const double U = (X + (Sx + 0.5) / Sub) / Size, V = (Y + (Sy + 0.5) / Sub) / Size;
                    TColour C;
                    for (const TShape& S : Shapes) {
                        if (!Inside(S, U, V)) continue;
                        const double A = S.Colour.A;
                        C = {S.Colour.R * A + C.R * (1 - A), S.Colour.G * A + C.G * (1 - A),
                             S.Colour.B * A + C.B * (1 - A), A + C.A * (1 - A)};
                    }
                    Sum.R += C.R, Sum.G += C.G, Sum.B += C.B, Sum.A += C.A;
                }
            const double N = Sub * Sub;
            Px[static_cast<size_t>(Y) * Size + X] = {Sum.R / N, Sum.G / N, Sum.B / N, Sum.A / N};
        }
    return Px;
}

void Put16(std::string& B, unsigned V) {
    B += char(V & 0xFF);
    B += char((V >> 8) & 0xFF);
}
void Put32(std::string& B, uint32_t V) {
    Put16(B, V & 0xFFFF);
    Put16(B, V >> 16);
}
uint8_t Byte(double V) {
    return static_cast<uint8_t>(std::lround(std::clamp(V, 0.0, 1.0) * 255.0));
}

// Straight (not premultiplied) colour of one pixel as R, G, B, A.
std::array<uint8_t, 4> Straight(const TColour& C) {
    const double A = C.A > 0 ? C.A : 1;
    return {Byte(C.R / A), Byte(C.G / A), Byte(C.B / A), Byte(C.A)};
}

// The 256-pixel image: a PNG, rows top-down.
std::string PngImage(const std::vector<TColour>& Px, int Size) {
    std::string Rgba;
    for (const TColour& C : Px)
        for (uint8_t V : Straight(C)) Rgba += char(V);
    return mkico::Png(Rgba, static_cast<uint32_t>(Size), static_cast<uint32_t>(Size));
}

// One image as an icon file holds it: a BITMAPINFOHEADER of twice the height, the colour rows
// bottom-up as straight (not premultiplied) BGRA, then the mask rows padded to 32 bits.
std::string Image(const std::vector<TColour>& Px, int Size) {
    std::string B;
    const uint32_t MaskRow = static_cast<uint32_t>((Size + 31) / 32 * 4);
    Put32(B, 40);
    Put32(B, static_cast<uint32_t>(Size));
    Put32(B, static_cast<uint32_t>(2 * Size));
    Put16(B, 1);
    Put16(B, 32);
    Put32(B, 0);  // BI_RGB
    Put32(B, static_cast<uint32_t>(Size * Size * 4) + MaskRow * static_cast<uint32_t>(Size));
    for (int I = 0; I < 4; ++I) Put32(B, 0);
    for (int Y = Size - 1; Y >= 0; --Y)
        for (int X = 0; X < Size; ++X) {
            const auto C = Straight(Px[static_cast<size_t>(Y) * Size + X]);
            for (int I : {2, 1, 0, 3}) B += char(C[static_cast<size_t>(I)]);
        }
    for (int Y = Size - 1; Y >= 0; --Y) {
        std::string Row(MaskRow, '\0');
        for (int X = 0; X < Size; ++X)
            if (Byte(Px[static_cast<size_t>(Y) * Size + X].A) == 0) Row[X / 8] |= char(0x80 >> (X % 8));
        B += Row;
    }
    return B;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: varkelo-mkico DESCRIPTION OUT\n");
        return 2;
    }
    try {
        std::ifstream In(argv[1]);
        if (!In) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        std::vector<int> Sizes;
        std::vector<TShape> Shapes;
        std::string Line;
        for (int No = 1; std::getline(In, Line); ++No) {
            Line = Line.substr(0, Line.find('#'));
            std::istringstream Words(Line);
            std::vector<std::string> W;
            for (std::string Word; Words >> Word;) W.push_back(Word);
            if (W.empty()) continue;
            const std::string At = std::string(argv[1]) + ":" + std::to_string(No) + ": ";
            auto Number = [&](const std::string& Word) {
                size_t Used = 0;
                double V = 0;
                try {
                    V = std::stod(Word, &Used);
                } catch (const std::logic_error&) {
                }
                if (Used == 0 || Used != Word.size() || !std::isfinite(V))
                    throw std::runtime_error(At + "not a number: " + Word);
                return V;
            };
            auto Numbers = [&](size_t From, size_t To) {
                std::vector<double> V;
                for (size_t I = From; I < To; ++I) V.push_back(Number(W[I]));
                return V;
            };
            if (W[0] == "sizes") {
                for (size_t I = 1; I < W.size(); ++I) {
                    const double D = Number(W[I]);
                    if (D < 1 || D > 256) throw std::runtime_error(At + "a size is 1 to 256");
                    const int S = static_cast<int>(D);
                    if (S != D) throw std::runtime_error(At + "a size is a whole number");
                    Sizes.push_back(S);
                }
                continue;
            }
            TShape S;
            size_t Count = 0;
            if (W[0] == "rect") {
                S.Kind = TShape::Rect;
                Count = 5;
            } else if (W[0] == "circle") {
                S.Kind = TShape::Circle;
                Count = 3;
            } else if (W[0] == "polygon") {
                S.Kind = TShape::Polygon;
                Count = W.size() - 2;
                if (Count < 6 || Count % 2)
                    throw std::runtime_error(At + "a polygon has three points or more");
            } else {
                throw std::runtime_error(At + "unknown shape " + W[0]);
            }
            if (W.size() != Count + 2)
                throw std::runtime_error(At + W[0] + " takes " + std::to_string(Count) +
                                         " numbers and a colour");
            S.V = Numbers(1, 1 + Count);
            S.Colour = ParseColour(W.back());
            Shapes.push_back(S);
        }
        if (Sizes.empty()) throw std::runtime_error("no sizes");

        std::vector<std::string> Images;
        for (int S : Sizes)
            Images.push_back(S == 256 ? PngImage(Draw(Shapes, S), S) : Image(Draw(Shapes, S), S));
        std::string File;
        Put16(File, 0);
        Put16(File, 1);  // an icon
        Put16(File, static_cast<unsigned>(Sizes.size()));
        uint32_t Offset = static_cast<uint32_t>(6 + 16 * Sizes.size());
        for (size_t I = 0; I < Sizes.size(); ++I) {
            File += char(Sizes[I] == 256 ? 0 : Sizes[I]);
            File += char(Sizes[I] == 256 ? 0 : Sizes[I]);
            File += char(0);  // no palette
            File += char(0);
            Put16(File, 1);
            Put16(File, 32);
            Put32(File, static_cast<uint32_t>(Images[I].size()));
            Put32(File, Offset);
            Offset += static_cast<uint32_t>(Images[I].size());
        }
        for (const std::string& I : Images) File += I;

        const std::string Tmp = std::string(argv[2]) + ".tmp";
        std::ofstream Out(Tmp, std::ios::binary | std::ios::trunc);
        Out.write(File.data(), static_cast<std::streamsize>(File.size()));
        Out.close();
        if (!Out || std::rename(Tmp.c_str(), argv[2]) != 0)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "varkelo-mkico: %s\n", E.what());
        return 1;
    }
    return 0;
}
