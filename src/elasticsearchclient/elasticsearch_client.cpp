// Search API client (in progress).
