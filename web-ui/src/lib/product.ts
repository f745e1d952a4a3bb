export const PRODUCT_NAME = 'Quelvo Desktop 2.0';
