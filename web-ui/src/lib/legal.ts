import { baseUrls } from './settings';

export const terms = `${baseUrls.legal}/terms`;
export const privacy = `${baseUrls.legal}/privacy`;
export const eula = `${baseUrls.legal}/eula`;
