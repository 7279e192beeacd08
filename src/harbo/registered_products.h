#pragma once

// Where the Harbo agent's pieces are installed: its helper library and the property lists that
// register each installed product with it.

#include <cstddef>
#include <string>

namespace Harbo {

// The machine's first Application Support folder + "/Corvane/HarboVX/Application/" +
// "PellumUpdateHelperLib.dylib"; empty when the machine has no such folder.
std::string HelperLibraryPath();

// The machine's first Application Support folder + "/Corvane/HarboVX/Registered Products";
// empty when the machine has no such folder.
std::string RegisteredProductsFolder();

// The string "ProductRoot" of a registered product's property list (either encoding). False,
// with `outRoot` untouched, when the bytes are not a dictionary with that string.
bool ParseRegisteredProductRoot(const void* bytes, size_t length, std::string& outRoot);

// The product root registered for `bundleId`: read from RegisteredProductsFolder()/<bundleId>.plist
// when that folder is a folder. False, with `outRoot` untouched, otherwise.
bool ReadRegisteredProductRoot(const std::string& bundleId, std::string& outRoot);

// "WebBrowserUsePath" of the browser PDF plug-in's preferences in the machine's Library folder,
// as a standardised local path. False, with `outPath` untouched, when the file cannot be read or
// the entry is not a file URL.
bool ReadPluginBrowserPath(std::string& outPath);

}  // namespace Harbo
