// The maker's site as the about window shows it; the program holds the addresses it opens.
export const siteName = 'lumbrel.app';
