// Settings of the page: the maker's site as the about window shows it (the
// program holds the addresses it opens), and the start of every coffer link.
export const siteName = 'lumbrel.app';
export const linkPrefix = `https://${siteName}/s/#`;
