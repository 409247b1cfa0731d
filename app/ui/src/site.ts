// Settings of the page: the maker's site as the about window shows it (the
// program holds the addresses it opens), and the start of every coffer link.
export const siteName = 'lumbrel.app';
export const linkPrefix = `https://${siteName}/s/#`;
/** The link's start as the paste instructions show it: no scheme, no final "#". */
export const linkPrefixBare = linkPrefix.replace(/^[a-z]+:\/\//, '').replace(/#$/, '');
