// Writes the application's 256 px icon as a PNG file, at build time: the program embeds these
// bytes with their stamp, so that a start never paints and encodes the icon only to learn that
// the copy on disk is already the same.
#include <cstdio>
#include <string>

#include <QGuiApplication>

#include "app/shell/ShellIcons.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hushwarden-application-icon OUTPUT.png\n", stderr);
        return 64;
    }
    // No display: the icon is drawn into an image.
    int qtArgc = 3;
    char program[] = "hushwarden-application-icon";
    char option[] = "-platform";
    char platform[] = "offscreen";
    char* qtArgv[] = {program, option, platform, nullptr};
    const QGuiApplication application(qtArgc, qtArgv);
    const std::string png = hushwarden::applicationIconPng(256);
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) return 73;
    const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
    return std::fclose(file) == 0 && written && !png.empty() ? 0 : 74;
}
