// A library that tests put in place of WebView2Loader.dll to stand for a broken loader: it has
// none of the loader's entry points.
extern "C" __declspec(dllexport) int NotAWebView2Loader() {
    return 0;
}
