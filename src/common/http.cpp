// HTTP client over libcurl (in progress).
