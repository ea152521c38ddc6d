import './styles.css';
import { mount } from 'svelte';
import App from './core/App.svelte';

// The interface attaches itself to the document body.
mount(App, { target: document.body });
