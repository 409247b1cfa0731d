// The program's icon as a picture of the page (also every window's icon).
import iconUrl from './assets/128x128.png';

export { iconUrl };
